/*
 * Turns regions given on a 0..1000 scale into JPEG crops cut from the image at its own pixel
 * scale, never resized. A region's JSON is first parsed into a RegionEntry, then native_crops maps
 * each box to pixels, covers it with windows along both axes, and thins the resulting grid when it
 * exceeds the crop limits. Input that breaks the rules is reported by throwing ValidationError.
 * Pixel boxes run left, top, right, bottom with the right and bottom edges excluded, whereas
 * incoming boxes put y before x.
 */
#include "vantrel/crops.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vantrel/errors.h"
#include "vantrel/jpeg.h"
#include "vantrel/text.h"

namespace vantrel {

namespace {

const char kBoxShape[] = "Each box must contain [ymin, xmin, ymax, xmax] in 0..1000";
constexpr size_t kMaxLabelCharacters = 120;

// Numeric strings count as numbers: "120 " gives 120, while "12px" or an empty string throws.
// strtod also accepts "nan" and "inf", which region_pixels rejects later.
double coordinate(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    while (end && *end == ' ') ++end;
    if (end != begin && end && *end == '\0') return number;
  }
  throw ValidationError(kBoxShape);
}

// Integer division truncates toward zero, so a negative inexact quotient is lowered by one: -101 /
// 2 gives -51, not -50. axis_windows needs this when a centred window would start before the
// image.
long long floor_div(long long numerator, long long denominator) {
  long long q = numerator / denominator;
  if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --q;
  return q;
}

// numerator / denominator (both non-negative) rounded half to even.
long long round_half_even(long long numerator, long long denominator) {
  // Comparing twice the remainder with the denominator finds the half exactly, without floating
  // point: 5/2 gives 2 and 7/2 gives 4.
  const long long q = numerator / denominator;
  const long long twice_r = 2 * (numerator % denominator);
  if (twice_r > denominator || (twice_r == denominator && q % 2 == 1)) return q + 1;
  return q;
}

// The box must already lie inside the image, since nothing here checks it. Pixels are three bytes
// each, with no padding between rows.
RgbImage cut(const RgbImage& image, const PixelBox& box) {
  RgbImage tile;
  tile.width = box[2] - box[0];
  tile.height = box[3] - box[1];
  tile.pixels.resize(static_cast<size_t>(tile.width) * tile.height * 3);
  const size_t row_bytes = static_cast<size_t>(tile.width) * 3;
  for (int y = 0; y < tile.height; ++y) {
    const size_t from = (static_cast<size_t>(box[1] + y) * image.width + box[0]) * 3;
    std::memcpy(tile.pixels.data() + y * row_bytes, image.pixels.data() + from, row_bytes);
  }
  return tile;
}

}  // namespace

RegionEntry region_entry(const Json& entry) {
  if (!entry.is_object()) throw ValidationError("Each region must be an object with a box");
  const auto box = entry.find("box");
  if (box == entry.end() || !box->is_array() || box->size() != 4) {
    throw ValidationError(kBoxShape);
  }
  RegionEntry region;
  for (size_t i = 0; i < 4; ++i) region.box[i] = coordinate((*box)[i]);
  const auto label = entry.find("label");
  // A label that is not a string is ignored rather than rejected.
  if (label != entry.end() && label->is_string()) region.label = label->get<std::string>();
  return region;
}

PixelBox region_pixels(const std::array<double, 4>& box, int width, int height) {
  std::array<double, 4> v{};
  for (size_t i = 0; i < 4; ++i) {
    // This comes before the clamp because NaN would pass through it, and infinity would become a
    // plausible edge.
    if (!std::isfinite(box[i])) throw ValidationError("Crop coordinates must be finite");
    v[i] = std::clamp(box[i], 0.0, 1000.0);
  }
  const double ymin = v[0], xmin = v[1], ymax = v[2], xmax = v[3];
  // Tested after clamping, so a box wholly outside the scale, such as x from 1100 to 1200,
  // collapses to zero width and throws.
  if (ymax <= ymin || xmax <= xmin) {
    throw ValidationError("Crop box must have positive width and height");
  }
  const double w = width, h = height;
  // Edges round outward so no touched pixel is lost: at width 1001, x from 500 to 501 gives 500.5
  // and 501.501, hence pixels 500 to 502. The limits keep at least one pixel inside the image.
  const int left = std::clamp(static_cast<int>(std::floor(xmin * w / 1000.0)), 0, width - 1);
  const int top = std::clamp(static_cast<int>(std::floor(ymin * h / 1000.0)), 0, height - 1);
  const int right =
      std::max(std::min(static_cast<int>(std::ceil(xmax * w / 1000.0)), width), left + 1);
  const int bottom =
      std::max(std::min(static_cast<int>(std::ceil(ymax * h / 1000.0)), height), top + 1);
  return {left, top, right, bottom};
}

std::vector<Span> axis_windows(int start, int end, int bound) {
  const long long length = static_cast<long long>(end) - start;
  if (length <= NATIVE_EDGE) {
    // A short span gets one window centred on it, then shifted to stay within the image. An axis
    // shorter than NATIVE_EDGE is taken whole.
    const int edge = std::min(NATIVE_EDGE, bound);
    const long long centred = floor_div(static_cast<long long>(start) + end - edge, 2);
    const int first = static_cast<int>(std::clamp<long long>(centred, 0, bound - edge));
    return {{first, first + edge}};
  }
  // The length exceeds NATIVE_EDGE here, so count is at least 2 and count - 1 can safely divide
  // below. Windows overlap evenly, the first starting at start and the last finishing at end: with
  // an edge of 1000, a length of 2500 would give starts 0, 750 and 1500.
  const long long count = (length + NATIVE_EDGE - 1) / NATIVE_EDGE;
  std::vector<Span> windows;
  windows.reserve(static_cast<size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const int first =
        start + static_cast<int>(round_half_even(i * (length - NATIVE_EDGE), count - 1));
    windows.push_back({first, first + NATIVE_EDGE});
  }
  return windows;
}

// Greedy farthest-point choice: each step adds the candidate whose nearest chosen centre is
// farthest away. With centres at 0, 1, 2, 3, 4 in a row and a limit of 3, it picks 2, 0, 4. The
// result keeps that order, not reading order.
std::vector<PixelBox> spatial_sample(const std::vector<PixelBox>& candidates, size_t limit) {
  if (candidates.size() <= limit) return candidates;
  std::vector<std::array<double, 2>> centres;
  for (const PixelBox& box : candidates) {
    centres.push_back({(box[0] + box[2]) / 2.0, (box[1] + box[3]) / 2.0});
  }
  double min_x = centres[0][0], max_x = centres[0][0], top_y = centres[0][1];
  for (const auto& c : centres) {
    min_x = std::min(min_x, c[0]);
    max_x = std::max(max_x, c[0]);
    top_y = std::min(top_y, c[1]);
  }
  const double mid_x = (min_x + max_x) / 2.0;

  size_t first = 0;
  for (size_t i = 1; i < centres.size(); ++i) {
    const double dy = centres[i][1] - top_y, best_dy = centres[first][1] - top_y;
    const double dx = std::fabs(centres[i][0] - mid_x),
                 best_dx = std::fabs(centres[first][0] - mid_x);
    // The seed is the topmost centre, ties going to the one nearest the horizontal middle.
    if (dy < best_dy || (dy == best_dy && dx < best_dx)) first = i;
  }
  std::vector<size_t> chosen = {first};
  std::vector<bool> taken(candidates.size(), false);
  taken[first] = true;
  while (chosen.size() < limit) {
    size_t best = candidates.size();
    double best_distance = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (taken[i]) continue;
      double nearest = -1;
      for (size_t j : chosen) {
        const double dx = centres[i][0] - centres[j][0], dy = centres[i][1] - centres[j][1];
        const double d = dx * dx + dy * dy;
        if (nearest < 0 || d < nearest) nearest = d;
      }
      // The strict comparison leaves ties with the earlier candidate.
      if (nearest > best_distance) {
        best_distance = nearest;
        best = i;
      }
    }
    chosen.push_back(best);
    taken[best] = true;
  }
  std::vector<PixelBox> result;
  for (size_t i : chosen) result.push_back(candidates[i]);
  return result;
}

std::vector<NativeCrop> native_crops(const RgbImage& image,
                                     const std::vector<RegionEntry>& regions) {
  if (image.width <= 0 || image.height <= 0 || image.pixels.empty()) {
    throw ValidationError("Cannot crop an empty image");
  }
  // Every box is converted before any encoding, so one bad region throws even if the crop limit
  // would have skipped it.
  std::vector<PixelBox> region_boxes;
  for (const RegionEntry& region : regions) {
    region_boxes.push_back(region_pixels(region.box, image.width, image.height));
  }

  std::vector<NativeCrop> crops;
  size_t covered_regions = 0;
  bool every_tile_complete = true;
  for (size_t r = 0; r < regions.size(); ++r) {
    // Regions draw on one shared budget in order, so early ones can leave later ones fewer tiles
    // or none.
    const int remaining = MAX_CROPS_TOTAL - static_cast<int>(crops.size());
    if (remaining == 0) break;
    const PixelBox& area = region_boxes[r];
    std::vector<PixelBox> candidates;
    for (const Span& row : axis_windows(area[1], area[3], image.height)) {
      for (const Span& column : axis_windows(area[0], area[2], image.width)) {
        candidates.push_back({column.start, row.start, column.end, row.end});
      }
    }
    const std::vector<PixelBox> tiles =
        spatial_sample(candidates, static_cast<size_t>(std::min(MAX_CROPS_PER_REGION, remaining)));
    const bool complete = tiles.size() == candidates.size();
    every_tile_complete = every_tile_complete && complete;
    const std::string label = regions[r].label && !regions[r].label->empty()
                                  ? first_characters(*regions[r].label, kMaxLabelCharacters)
                                  : "region " + std::to_string(r + 1);
    for (size_t t = 0; t < tiles.size(); ++t) {
      NativeCrop crop;
      crop.bytes = jpeg(cut(image, tiles[t]), CROP_QUALITY);
      crop.box_pixels = tiles[t];
      crop.region_box_pixels = area;
      crop.label = label;
      crop.region_index = static_cast<int>(r);
      crop.tile_index = static_cast<int>(t);
      crop.potential_tiles = static_cast<int>(candidates.size());
      crop.coverage_complete = complete;
      crops.push_back(std::move(crop));
    }
    ++covered_regions;
  }
  const int omitted = static_cast<int>(regions.size() - covered_regions);
  // These totals are known only once the loop ends, so they are stamped on every crop afterwards.
  // A thinned region is not counted as omitted, but it still clears all_regions_covered.
  for (NativeCrop& crop : crops) {
    crop.omitted_region_count = omitted;
    crop.all_regions_covered = omitted == 0 && every_tile_complete;
  }
  return crops;
}

}  // namespace vantrel
