// Classical image measures of the local reference reviewer: the blur of an image's sharpest part
// in every direction, its noise, and tone and detail placement for the quality members. Pure
// functions; thread-safe.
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

// Asks the allocator to keep freed memory for the next request instead of returning it
// (companion::keep_freed_memory), in one heap shared by every thread: judging a photo takes a
// dozen image-sized buffers, and the page faults of fresh memory cost more than the arithmetic on
// it. Call once, before serving; affects the whole process.
void keep_freed_memory_in_one_heap();

// Decodes JPEG bytes into grey levels. Throws std::invalid_argument for bytes that are not a
// JPEG or an image above 40 megapixels.
GreyImage decode_grey(const std::string& jpeg);

// Blur is given as the standard deviation, in pixels, of the blur spot along one direction: a
// lens's defocus disc of radius r measures r / 2, a straight movement of length L measures
// L / sqrt(12) along it and nothing across it.
//
// The blur of one image, measured at step edges only: edge points whose gradient stands well
// above the noise and the image's own contrast, and whose fall-off across three smoothing scales
// (scaled to the noise) follows one blurred step, so that noise, texture and fine lines are left
// out. Tonal ramps read as wide steps and, like the background, never as the sharpest part.
// The subject is the sharpest part: the tiles of a 4 x 4 grid whose most blurred direction is
// nearly as sharp as the sharpest tile's. Its blur is fitted against the direction of the edges, so
// a movement shows as blur in one direction, in any orientation.
struct FocusMeasure {
  int edges = 0;          // step edges measured in the whole image
  int subject_edges = 0;  // of which in the subject
  int directions = 0;     // of 12 edge directions (15 degrees each) with evidence in the subject
  double noise = 0;       // standard deviation of the noise, levels
  double blur = 0;        // the subject's blur in its most blurred direction
  double least_blur = 0;  // and across it
  double blur_angle = 0;  // direction of the most blur, degrees counter-clockwise from the x axis
                          // with y up, 0 (inclusive) to 180
  double background = 0;  // typical blur of the edges outside the subject; 0 when there are none
  double scale_agreement = 0;  // 0..1: how well the subject's blur agrees between two scale pairs
  // From every pixel of the subject, texture included (a smear can leave no step edge in its
  // own direction): how fast fine detail falls off between the two finer scales, per direction.
  double smear = 0;        // blur along the direction of most fall-off beyond the blur across it
  double smear_angle = 0;  // that direction, degrees as blur_angle
  double smear_ratio = 1;  // blur across that direction over blur along it, 0..1
};
FocusMeasure focus_measure(const GreyImage& image);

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

// Up to `limit` cells of a 4 x 4 grid over `image` with the most step edges (as focus_measure
// finds them, so the count follows the image's own contrast and noise, not a fixed level), best
// first; only cells with at least `minimum_edges` edges and at least half the best cell's count
// qualify.
std::vector<RegionBox> detailed_regions(const GreyImage& image, size_t limit, int minimum_edges);

}  // namespace service

#endif  // SERVICE_MEASURES_H_
