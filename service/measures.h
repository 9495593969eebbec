// Classical image measures of the local reference reviewer: edge width and Laplacian deviation
// for sharpness, the direction of the widening for the kind of blur, and tone and detail
// placement for the quality members. Pure functions; thread-safe.
#ifndef SERVICE_MEASURES_H_
#define SERVICE_MEASURES_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

// A grey image with levels 0..255.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> levels;  // row by row; a byte each, as decoded, to keep requests small

  float at(int x, int y) const { return levels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Decodes JPEG bytes into grey levels. Throws std::invalid_argument for bytes that are not a
// JPEG or an image above 40 megapixels.
GreyImage decode_grey(const std::string& jpeg);

// Sharpness of one image. Edge widths follow Marziliano's measure: at each strong edge (a local
// maximum of the gradient across it), the distance in pixels between the intensity extrema on
// either side. Widths grow with blur; motion blur widens edges in one direction only.
struct Sharpness {
  int edges = 0;                   // strong edges measured, both directions
  int row_edges = 0;               // of which crossed along rows
  double across_rows = 0;          // mean width of edges crossed along rows (vertical edges)
  double across_columns = 0;       // mean width of edges crossed along columns
  double laplacian_deviation = 0;  // standard deviation of the 4-neighbour Laplacian
};
Sharpness sharpness(const GreyImage& image);

// Tone and detail placement of a whole frame.
struct Tone {
  double mean = 0;        // mean level, 0..1
  double contrast = 0;    // standard deviation of the level, 0..1
  double clipped = 0;     // share of pixels below 2% or above 98%
  double detail_x = 0.5;  // centre of the gradient energy, 0..1 of the width
  double detail_y = 0.5;  // 0..1 of the height
};
Tone tone(const GreyImage& image);

// A region box [ymin, xmin, ymax, xmax] in thousandths of the image.
using RegionBox = std::array<int, 4>;

// Up to `limit` cells of a 4 x 4 grid over `image` with the most strong edges, best first; only
// cells with at least `minimum_edges` edges and at least half the best cell's count qualify.
std::vector<RegionBox> detailed_regions(const GreyImage& image, size_t limit, int minimum_edges);

}  // namespace service

#endif  // SERVICE_MEASURES_H_
