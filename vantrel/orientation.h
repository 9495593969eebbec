// Turning stored rows of pixels into the upright frame that EXIF orientation describes, as
// they are decoded: the full image is only ever written once, in its final place.
#ifndef VANTREL_ORIENTATION_H_
#define VANTREL_ORIENTATION_H_

#include <cstdint>

namespace vantrel {

// Where the pixels of a stored_width x stored_height RGB frame land once turned to an EXIF
// orientation: the byte offset of stored pixel (x, y) in the `width` x `height` result is
// base + x * step_x + y * step_y.
struct Placement {
  int width = 0;
  int height = 0;
  long long base = 0;
  long long step_x = 0;
  long long step_y = 0;
};

// The placement for EXIF `orientation` (1..8; anything else is taken as 1, upright).
Placement placement_for(int orientation, int stored_width, int stored_height);

// Copies `count` stored rows of `stored_width` RGB pixels, the first of them stored row
// `first_row`, into `dest` (the whole result, placement.width * placement.height * 3 bytes)
// where `placement` puts them. rows[i] is stored row first_row + i.
void place_rows(const Placement& placement, int stored_width, int first_row,
                const uint8_t* const* rows, int count, uint8_t* dest);

}  // namespace vantrel

#endif  // VANTREL_ORIENTATION_H_
