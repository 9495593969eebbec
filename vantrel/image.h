// The decoded photo and the region entries that travel between decoding, region choice,
// cropping and the review.
#ifndef VANTREL_IMAGE_H_
#define VANTREL_IMAGE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// A decoded photo: 8-bit RGB, full size, oriented for viewing, no metadata.
// `pixels` is row-major, 3 bytes per pixel, width * height * 3 bytes in all.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// One place to look at in native detail. `box` is [ymin, xmin, ymax, xmax] in thousandths of
// the oriented photo's height (y) and width (x).
struct RegionEntry {
  std::array<double, 4> box{};
  std::optional<std::string> label;
};

}  // namespace vantrel

#endif  // VANTREL_IMAGE_H_
