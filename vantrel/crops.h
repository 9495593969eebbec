// Native-resolution crops of the regions a focus judgement must look at.
#ifndef VANTREL_CROPS_H_
#define VANTREL_CROPS_H_

#include <array>
#include <string>
#include <vector>

#include "vantrel/image.h"
#include "vantrel/json_text.h"

namespace vantrel {

inline constexpr int NATIVE_EDGE = 768;
inline constexpr int MAX_CROPS_PER_REGION = 4;
inline constexpr int MAX_CROPS_TOTAL = 8;

// [left, top, right, bottom] in pixels of the oriented image; right and bottom exclusive.
using PixelBox = std::array<int, 4>;

// One window along an axis: [start, end) in pixels.
struct Span {
  int start = 0;
  int end = 0;
  bool operator==(const Span&) const = default;
};

// One crop returned by native_crops.
struct NativeCrop {
  std::string bytes;  // JPEG of the tile, quality 93
  PixelBox box_pixels{};
  PixelBox region_box_pixels{};
  std::string label;  // at most 120 characters
  int region_index = 0;
  int tile_index = 0;
  int potential_tiles = 0;
  bool coverage_complete = false;
  bool native_resolution = true;
  bool resized = false;
  int omitted_region_count = 0;
  bool all_regions_covered = false;
};

// Reads one region entry: an object with `box` (four numbers or numeric texts) and an optional
// text `label`. Throws ValidationError "Each region must be an object with a box" when the entry
// is not an object, "Each box must contain [ymin, xmin, ymax, xmax] in 0..1000" when the box is
// not a list of four numbers.
RegionEntry region_entry(const Json& entry);

// Converts a region box ([ymin, xmin, ymax, xmax] in thousandths) into the pixel box of a
// width x height image: values clamped to 0..1000, left/top floored, right/bottom ceiled, at
// least one pixel each way. Throws ValidationError "Crop coordinates must be finite" or "Crop box
// must have positive width and height".
PixelBox region_pixels(const std::array<double, 4>& box, int width, int height);

// The windows of NATIVE_EDGE pixels that cover the span [start, end) of an axis of length
// `bound`: one window centred on a short span (moved inward at the border, shortened only when
// the axis itself is shorter), else ceil(length / NATIVE_EDGE) evenly overlapping windows from
// start to end (offsets rounded half to even).
std::vector<Span> axis_windows(int start, int end, int bound);

// Chooses at most `limit` of `candidates` spread over the area: first the most central box of the
// top row, then repeatedly the box farthest from those chosen (earliest on ties). Returns the
// chosen boxes in the order of choice; all of them, in order, when there are no more than `limit`.
std::vector<PixelBox> spatial_sample(const std::vector<PixelBox>& candidates, size_t limit);

// Cuts native-resolution tiles (never resampled) of the regions in order, at most
// MAX_CROPS_PER_REGION per region and MAX_CROPS_TOTAL in all, each encoded with jpeg() at quality
// 93. Every box is validated before anything is cut. Returns an empty list for no regions. Throws
// ValidationError "Cannot crop an empty image" or the box errors of region_pixels. Tiles are
// copied out one at a time; the image is never copied whole. Thread-safe.
std::vector<NativeCrop> native_crops(const RgbImage& image,
                                     const std::vector<RegionEntry>& regions);

}  // namespace vantrel

#endif  // VANTREL_CROPS_H_
