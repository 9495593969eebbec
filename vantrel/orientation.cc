#include "vantrel/orientation.h"

#include <cstring>

namespace vantrel {

Placement placement_for(int orientation, int stored_width, int stored_height) {
  const bool transposed = orientation >= 5 && orientation <= 8;
  Placement p;
  p.width = transposed ? stored_height : stored_width;
  p.height = transposed ? stored_width : stored_height;
  // Where stored pixel (x, y) lands, as the EXIF standard defines the eight orientations.
  auto target = [&](long long x, long long y) {
    const long long w = stored_width, h = stored_height;
    long long tx = x, ty = y;
    switch (orientation) {
      case 2:
        tx = w - 1 - x;
        break;
      case 3:
        tx = w - 1 - x;
        ty = h - 1 - y;
        break;
      case 4:
        ty = h - 1 - y;
        break;
      case 5:
        tx = y;
        ty = x;
        break;
      case 6:
        tx = h - 1 - y;
        ty = x;
        break;
      case 7:
        tx = h - 1 - y;
        ty = w - 1 - x;
        break;
      case 8:
        tx = y;
        ty = w - 1 - x;
        break;
      default:
        break;
    }
    return (ty * p.width + tx) * 3;
  };
  p.base = target(0, 0);
  p.step_x = target(1, 0) - p.base;
  p.step_y = target(0, 1) - p.base;
  return p;
}

void place_rows(const Placement& p, int stored_width, int first_row, const uint8_t* const* rows,
                int count, uint8_t* dest) {
  if (p.step_x == 3) {
    for (int i = 0; i < count; ++i) {
      std::memcpy(dest + p.base + (first_row + i) * p.step_y, rows[i],
                  static_cast<size_t>(stored_width) * 3);
    }
    return;
  }
  // Turned a quarter, a stored row is an output column: walking the rows together along x
  // writes `count` neighbouring pixels of one output row at a time.
  uint8_t* const start = dest + p.base + first_row * p.step_y;
  for (int x = 0; x < stored_width; ++x) {
    uint8_t* out = start + x * p.step_x;
    for (int i = 0; i < count; ++i, out += p.step_y) {
      const uint8_t* src = rows[i] + x * 3;
      out[0] = src[0];
      out[1] = src[1];
      out[2] = src[2];
    }
  }
}

}  // namespace vantrel
