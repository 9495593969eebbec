// The whole-frame overview: the photo shrunk to a bounded edge, as JPEG evidence.
#ifndef VANTREL_OVERVIEW_H_
#define VANTREL_OVERVIEW_H_

#include <string>

#include "vantrel/image.h"

namespace vantrel {

inline constexpr int OVERVIEW_EDGE = 1600;
inline constexpr int OVERVIEW_QUALITY = 90;

struct Size {
  int width = 0;
  int height = 0;
};

// The overview size of a width x height image: unchanged when both sides are at most
// `max_edge` (never enlarged); otherwise the longer side becomes `max_edge` and the other the
// floor or ceiling of its exact proportion, whichever keeps the aspect ratio closer (the floor
// on a tie), never below 1. Throws ValidationError "max_edge must be positive" when max_edge < 1.
Size overview_size(int width, int height, int max_edge);

// JPEG (quality 90, see jpeg()) of `image` shrunk to overview_size with Lanczos resampling.
// `image` is left untouched. Throws ValidationError for max_edge < 1 or an empty image.
// Thread-safe.
std::string make_overview(const RgbImage& image, int max_edge = OVERVIEW_EDGE);

// JPEG (quality 90) of `image` resized to exactly `size` the same way: for a frame decoded at a
// reduced scale (load_reduced), whose overview keeps the size of the full frame's. `image` must
// be at least `size` on both sides (ValidationError "Cannot enlarge an overview" otherwise).
// Thread-safe.
std::string make_overview(const RgbImage& image, Size size);

// The pixels of make_overview(image, size) before encoding: `image` resized to exactly `size`
// with Lanczos resampling (a copy when `size` is its own). A thumbnail made from these pixels,
// rather than from the whole photo, costs a few milliseconds instead of a pass over every pixel.
// Throws ValidationError "Cannot encode an empty image" and "Cannot enlarge an overview".
// Thread-safe.
RgbImage overview_image(const RgbImage& image, Size size);

}  // namespace vantrel

#endif  // VANTREL_OVERVIEW_H_
