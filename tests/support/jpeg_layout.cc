/*
 * Walks a JPEG's segments up to the start of scan, recording markers, frame size and sampling, for
 * a predicate to judge.
 */
#include "tests/support/jpeg_layout.h"

#include <gtest/gtest.h>

namespace testing_support {

JpegLayout jpeg_layout(const std::string& bytes) {
  JpegLayout layout;
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) {
    ADD_FAILURE() << "not a JPEG stream";
    return layout;
  }
  layout.ends_with_eoi = at(bytes.size() - 2) == 0xFF && at(bytes.size() - 1) == 0xD9;
  size_t i = 2;
  while (i + 4 <= bytes.size()) {
    if (at(i) != 0xFF) {
      ADD_FAILURE() << "segment without a marker at " << i;
      return layout;
    }
    const int marker = at(i + 1);
    const size_t length = (at(i + 2) << 8) | at(i + 3);
    layout.markers.push_back(marker);
    // 0xC4, 0xC8 and 0xCC fall inside the frame range but do not start a frame.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      layout.frame_marker = marker;
      layout.height = (at(i + 5) << 8) | at(i + 6);
      layout.width = (at(i + 7) << 8) | at(i + 8);
      const int components = at(i + 9);
      // Each component takes three bytes, the second holding its sampling factors: 0x11 is 1 by 1.
      for (int c = 0; c < components; ++c) layout.sampling.push_back(at(i + 11 + 3 * c));
    }
    if (marker == 0xDA) return layout;
    // The length includes its own two bytes but not the marker's, so a length of 16 advances by
    // 18.
    i += 2 + length;
  }
  ADD_FAILURE() << "no start of scan";
  return layout;
}

bool is_plain_baseline_444(const JpegLayout& layout) {
  for (int marker : layout.markers) {
    // 0xE0 is allowed; later application segments and comments are not.
    if ((marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE) return false;
  }
  return layout.frame_marker == 0xC0 && layout.sampling == std::vector<int>{0x11, 0x11, 0x11} &&
         layout.ends_with_eoi;
}

}  // namespace testing_support
