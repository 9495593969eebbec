#include "service/measures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "companion/core/memory.h"
#include "vantrel/vips_runtime.h"

namespace service {
namespace {

constexpr double kMaxPixels = 40e6;
constexpr int kGrid = 4;         // tiles per side when looking for the sharpest part
constexpr int kDirections = 12;  // edge directions, 15 degrees each
// An edge must stand this many times above the gradient that noise alone gives, and above this
// share of the image's strongest gradients, so that dark or flat frames keep their own edges.
constexpr double kNoiseMargin = 4;
constexpr double kContrastShare = 0.08;
constexpr int kTileEdges = 30;        // edges a tile needs to be judged
constexpr int kDirectionEdges = 6;    // edges a direction needs to count
constexpr double kRatioExcess = 1.2;  // see blur_from_ratio

cv::Mat levels_of(const GreyImage& g) {
  cv::Mat view(g.height, g.width, CV_8U, const_cast<uint8_t*>(g.levels.data()));
  cv::Mat levels;
  view.convertTo(levels, CV_32F);
  return levels;
}

double percentile(std::vector<float> values, double share) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, size_t(share * double(values.size())));
  std::nth_element(values.begin(), values.begin() + long(at), values.end());
  return values[at];
}

// The root mean square of `values` (squared values of an image) over 16 x 16 blocks, taken at
// the quiet end, where the image itself adds least: the level of the noise in them.
double quiet_level(const cv::Mat& squared) {
  cv::Mat blocks;
  cv::resize(squared, blocks,
             cv::Size(std::max(1, squared.cols / 16), std::max(1, squared.rows / 16)), 0, 0,
             cv::INTER_AREA);
  std::vector<float> power(blocks.begin<float>(), blocks.end<float>());
  return std::sqrt(percentile(power, 0.1));
}

// Immerkaer's second-difference mask: unit gain for white noise, blind to flat areas and
// straight ramps.
double fine_noise(const cv::Mat& levels) {
  cv::Mat mask = (cv::Mat_<float>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1) / 6.0f;
  cv::Mat detail;
  cv::filter2D(levels, detail, CV_32F, mask, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
  return quiet_level(detail.mul(detail));
}

// The noise's standard deviation in levels. Measured at full and at half size: a camera's noise
// reduction and JPEG leave grain coarser than a pixel, which the half size still sees.
double noise_level(const cv::Mat& levels) {
  if (levels.cols < 64 || levels.rows < 64) return 0;
  cv::Mat half;
  cv::resize(levels, half, cv::Size(levels.cols / 2, levels.rows / 2), 0, 0, cv::INTER_AREA);
  return std::max(fine_noise(levels), 2 * fine_noise(half));
}

// One step edge and the blur it shows.
struct StepEdge {
  int x = 0;
  int y = 0;
  float angle = 0;        // direction of the gradient, radians, 0..pi, image axes (y down)
  float blur = 0;         // from the finest and the coarsest scale
  float blur_middle = 0;  // from the finest and the middle scale
};

// The image's gradients at three smoothing scales (`scale`, twice and three times it), the
// finest growing with the noise, and the level that noise alone adds to each, measured where the
// image is quiet. The noise is taken off before scales are compared, or it would pass for
// sharpness.
struct ScaleSpace {
  double scale = 1;
  std::array<cv::Mat, 3> dx, dy, size;
  std::array<double, 3> floor{};
};

ScaleSpace scale_space(const cv::Mat& levels, double noise) {
  ScaleSpace space;
  space.scale = std::clamp(0.7 + 0.1 * noise, 1.0, 1.6);
  // Each scale smooths the one before by what it lacks, a shorter filter than from the start.
  cv::Mat smooth;
  double reached = 0;
  for (size_t i = 0; i < 3; ++i) {
    double sigma = space.scale * double(i + 1);
    double step = std::sqrt(sigma * sigma - reached * reached);
    cv::GaussianBlur(i == 0 ? levels : smooth, smooth, cv::Size(), step, step, cv::BORDER_REFLECT);
    reached = sigma;
    cv::Sobel(smooth, space.dx[i], CV_32F, 1, 0, 1, 0.5, 0, cv::BORDER_REFLECT);
    cv::Sobel(smooth, space.dy[i], CV_32F, 0, 1, 1, 0.5, 0, cv::BORDER_REFLECT);
    cv::magnitude(space.dx[i], space.dy[i], space.size[i]);
    space.floor[i] = quiet_level(space.size[i].mul(space.size[i]));
  }
  return space;
}

// The blur of a Gaussian-blurred step from the ratio of its gradient at two smoothing scales:
// the gradient falls as 1 / sqrt(blur^2 + scale^2). Negative when the ratio fits no step.
// A sharp step's ratio sits at the top, so noise lifts half of them beyond it: they count as
// sharp up to kRatioExcess over the top, or noise would leave only the softer steps to measure.
float blur_from_ratio(float fine, float coarse, double scale, double coarse_scale) {
  if (coarse <= 0) return -1;
  double ratio = double(fine) / coarse, top = coarse_scale / scale;
  if (ratio <= 1.0 || ratio > top * kRatioExcess) return -1;
  double squared =
      (coarse_scale * coarse_scale - ratio * ratio * scale * scale) / (ratio * ratio - 1);
  return float(std::sqrt(std::max(0.0, squared)));
}

// Every step edge of the image.
std::vector<StepEdge> step_edges(const ScaleSpace& space) {
  std::vector<StepEdge> edges;
  const cv::Mat &fine = space.size[0], &middle = space.size[1], &coarse = space.size[2];
  const cv::Mat &gx = space.dx[0], &gy = space.dy[0];
  double scale = space.scale;
  if (fine.cols < 16 || fine.rows < 16) return edges;
  std::vector<float> sizes;
  sizes.reserve(fine.total() / 16 + 1);
  for (int y = 0; y < fine.rows; y += 4) {
    for (int x = 0; x < fine.cols; x += 4) sizes.push_back(fine.at<float>(y, x));
  }
  auto clean = [](float size, double floor) {
    return float(std::sqrt(std::max(0.0, double(size) * size - floor * floor)));
  };
  double threshold =
      std::max({kNoiseMargin * space.floor[0], kContrastShare * percentile(sizes, 0.995), 1.0});
  int border = int(std::ceil(3 * scale)) + 1;
  for (int y = border; y < fine.rows - border; ++y) {
    const float* row = fine.ptr<float>(y);
    for (int x = border; x < fine.cols - border; ++x) {
      float size = row[x];
      if (size < threshold) continue;
      float dx = gx.at<float>(y, x), dy = gy.at<float>(y, x);
      // A maximum across the edge, along the gradient's nearest of four directions.
      int sx = 0, sy = 0;
      float ax = std::abs(dx), ay = std::abs(dy);
      if (ax > 2.414f * ay) {
        sx = 1;
      } else if (ay > 2.414f * ax) {
        sy = 1;
      } else {
        sx = 1;
        sy = (dx > 0) == (dy > 0) ? 1 : -1;
      }
      if (size < fine.at<float>(y + sy, x + sx) || size <= fine.at<float>(y - sy, x - sx)) {
        continue;
      }
      float step = clean(size, space.floor[0]);
      float blur =
          blur_from_ratio(step, clean(coarse.at<float>(y, x), space.floor[2]), scale, 3 * scale);
      float blur_middle =
          blur_from_ratio(step, clean(middle.at<float>(y, x), space.floor[1]), scale, 2 * scale);
      if (blur < 0 || blur_middle < 0) continue;
      // A single step shows the same blur at both scale pairs; texture and lines do not.
      if (std::abs(blur - blur_middle) > 0.15 + 0.1 * std::max(blur, blur_middle)) continue;
      float angle = std::atan2(dy, dx);
      if (angle < 0) angle += float(std::numbers::pi);
      if (angle >= float(std::numbers::pi)) angle = 0;
      edges.push_back({x, y, angle, blur, blur_middle});
    }
  }
  return edges;
}

// Blur against the direction of the edges, blur^2 = a + b cos 2t + c sin 2t, which holds for any
// mix of a round blur and a straight movement. Each direction counts with the sharper end of its
// edges, so that tonal ramps and the background do not decide.
struct DirectionalBlur {
  int edges = 0;
  int directions = 0;   // of kDirections with enough edges
  bool spread = false;  // directions far enough apart to tell one from another
  double a = 0, b = 0, c = 0;

  double swing() const { return std::hypot(b, c); }
  double most() const { return std::sqrt(std::max(0.0, a + swing())); }
  double least() const { return std::sqrt(std::max(0.0, a - swing())); }
};

DirectionalBlur directional_blur(const std::vector<const StepEdge*>& edges) {
  DirectionalBlur fit;
  fit.edges = int(edges.size());
  std::array<std::vector<float>, kDirections> squared;
  for (const StepEdge* edge : edges) {
    size_t direction =
        std::min(size_t(kDirections - 1), size_t(edge->angle / std::numbers::pi * kDirections));
    squared[direction].push_back(edge->blur * edge->blur);
  }
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Vec3d right(0, 0, 0);
  double spread_x = 0, spread_y = 0, weights = 0;
  for (size_t i = 0; i < squared.size(); ++i) {
    if (squared[i].size() < size_t(kDirectionEdges)) continue;
    ++fit.directions;
    double t = (double(i) + 0.5) * std::numbers::pi / kDirections;
    double weight = std::sqrt(double(squared[i].size()));
    cv::Vec3d row(1, std::cos(2 * t), std::sin(2 * t));
    normal += weight * row * row.t();
    right += weight * percentile(squared[i], 0.3) * row;
    spread_x += weight * row[1], spread_y += weight * row[2], weights += weight;
  }
  if (fit.directions == 0) return fit;
  fit.a = right[0] / normal(0, 0);
  fit.spread = fit.directions >= 3 && std::hypot(spread_x, spread_y) < 0.75 * weights;
  cv::Vec3d solved;
  if (fit.spread && cv::solve(normal, right, solved, cv::DECOMP_CHOLESKY)) {
    fit.a = solved[0], fit.b = solved[1], fit.c = solved[2];
    fit.a = std::max(fit.a, fit.swing());
  }
  return fit;
}

// The blur along and across the direction in which fine detail falls off most, from the
// gradient energy of the subject's pixels at the two finer scales: energy E(t) in direction t is
// a quadratic form (the structure tensor), and the directions of least and most fall-off solve
// E_fine(t) = r E_middle(t). Every pixel counts, texture included, so a movement shows even
// where its smear left no step edge in its own direction; the noise's share is taken off first.
struct FallOff {
  bool valid = false;
  double most = 0, least = 0;  // blur along the direction of most fall-off and across it
  double angle = 0;            // that direction, radians, image axes (y down)
};

FallOff fall_off(const ScaleSpace& space, const std::array<bool, kGrid * kGrid>& subject) {
  FallOff result;
  const cv::Mat& fine_x = space.dx[0];
  int width = fine_x.cols, height = fine_x.rows;
  cv::Matx22d fine = cv::Matx22d::zeros(), middle = cv::Matx22d::zeros();
  double pixels = 0;
  for (int y = 0; y < height; y += 2) {
    size_t row = size_t(std::min(kGrid - 1, y * kGrid / height) * kGrid);
    const float* fx = space.dx[0].ptr<float>(y);
    const float* fy = space.dy[0].ptr<float>(y);
    const float* mx = space.dx[1].ptr<float>(y);
    const float* my = space.dy[1].ptr<float>(y);
    for (int x = 0; x < width; x += 2) {
      if (!subject[row + size_t(std::min(kGrid - 1, x * kGrid / width))]) continue;
      fine += cv::Matx22d(fx[x] * fx[x], fx[x] * fy[x], fx[x] * fy[x], fy[x] * fy[x]);
      middle += cv::Matx22d(mx[x] * mx[x], mx[x] * my[x], mx[x] * my[x], my[x] * my[x]);
      ++pixels;
    }
  }
  if (pixels == 0) return result;
  fine -= cv::Matx22d::eye() * (pixels * space.floor[0] * space.floor[0] / 2);
  middle -= cv::Matx22d::eye() * (pixels * space.floor[1] * space.floor[1] / 2);
  double determinant = middle(0, 0) * middle(1, 1) - middle(0, 1) * middle(1, 0);
  if (determinant <= 0 || middle(0, 0) <= 0) return result;
  cv::Matx22d ratio = middle.inv() * fine;
  double trace = ratio(0, 0) + ratio(1, 1);
  double product = ratio(0, 0) * ratio(1, 1) - ratio(0, 1) * ratio(1, 0);
  double root = std::sqrt(std::max(0.0, trace * trace / 4 - product));
  double low = trace / 2 - root, high = trace / 2 + root;
  auto blur = [&](double r) {
    double s1 = space.scale, s2 = 2 * space.scale;
    if (r <= 1) return 4 * s2;  // beyond what the scales can tell
    return std::sqrt(std::max(0.0, (s2 * s2 - r * s1 * s1) / (r - 1)));
  };
  result.valid = true;
  result.most = blur(low);
  result.least = blur(high);
  // The direction whose energy falls most: the eigenvector of the smaller ratio.
  double vx = ratio(0, 1), vy = low - ratio(0, 0);
  if (std::abs(vx) + std::abs(vy) < 1e-12) vx = low - ratio(1, 1), vy = ratio(1, 0);
  result.angle = std::atan2(vy, vx);
  return result;
}

}  // namespace

void keep_freed_memory_in_one_heap() {
  // Every request runs on a thread of its own: one shared heap keeps the freed buffers for the
  // next request.
  companion::keep_freed_memory(size_t{512} << 20, 1);
}

GreyImage decode_grey(const std::string& jpeg) {
  vantrel::start_vips();
  bool is_jpeg = jpeg.size() > 3 && uint8_t(jpeg[0]) == 0xFF && uint8_t(jpeg[1]) == 0xD8;
  if (!is_jpeg) throw std::invalid_argument("The evidence is not a JPEG image.");
  try {
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    if (double(image.width()) * image.height() > kMaxPixels) {
      throw std::invalid_argument("The evidence image is too large.");
    }
    vips::VImage grey = image.colourspace(VIPS_INTERPRETATION_B_W)[0].cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* memory = grey.write_to_memory(&size);
    GreyImage result{grey.width(), grey.height(), {}};
    auto* bytes = static_cast<const uint8_t*>(memory);
    result.levels.assign(bytes, bytes + size);
    g_free(memory);
    return result;
  } catch (const vips::VError&) {
    throw std::invalid_argument("The evidence JPEG cannot be decoded.");
  }
}

FocusMeasure focus_measure(const GreyImage& g) {
  FocusMeasure result;
  if (g.width < 16 || g.height < 16) return result;
  cv::Mat levels = levels_of(g);
  result.noise = noise_level(levels);
  ScaleSpace space = scale_space(levels, result.noise);
  std::vector<StepEdge> edges = step_edges(space);
  result.edges = int(edges.size());
  if (edges.empty()) return result;

  // The sharpest part: tiles whose most blurred direction is nearly as sharp as the sharpest
  // tile's. Judged per direction, or a tile whose edges happen to run along a movement would
  // pass for sharp.
  std::array<std::vector<const StepEdge*>, kGrid * kGrid> tiles;
  for (const StepEdge& edge : edges) {
    tiles[size_t(std::min(kGrid - 1, edge.y * kGrid / g.height) * kGrid +
                 std::min(kGrid - 1, edge.x * kGrid / g.width))]
        .push_back(&edge);
  }
  std::array<double, kGrid * kGrid> tile_blur;
  tile_blur.fill(-1);
  double sharpest = -1;
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (tiles[i].size() < size_t(kTileEdges)) continue;
    DirectionalBlur fit = directional_blur(tiles[i]);
    if (!fit.spread) continue;
    tile_blur[i] = fit.most();
    if (sharpest < 0 || tile_blur[i] < sharpest) sharpest = tile_blur[i];
  }
  std::vector<const StepEdge*> subject;
  std::vector<float> background;
  std::array<bool, kGrid * kGrid> in_subject{};
  for (size_t i = 0; i < tiles.size(); ++i) {
    // Without a tile that can be judged on its own, the whole image is the subject.
    in_subject[i] = sharpest < 0 || (tile_blur[i] >= 0 && tile_blur[i] <= 1.3 * sharpest + 0.3);
    for (const StepEdge* edge : tiles[i]) {
      if (in_subject[i]) {
        subject.push_back(edge);
      } else {
        background.push_back(edge->blur);
      }
    }
  }
  if (background.size() >= size_t(kTileEdges)) result.background = percentile(background, 0.5);
  DirectionalBlur fit = directional_blur(subject);
  result.subject_edges = fit.edges;
  result.directions = fit.spread ? fit.directions : std::min(fit.directions, 2);
  result.blur = fit.most();
  result.least_blur = fit.least();
  double image_angle = 0.5 * std::atan2(fit.c, fit.b);  // y down
  double degrees = std::fmod(-image_angle * 180 / std::numbers::pi + 360, 180);
  result.blur_angle = degrees >= 179.5 ? 0 : degrees;
  std::vector<float> middle_pair, coarse_pair;
  for (const StepEdge* edge : subject) {
    middle_pair.push_back(edge->blur_middle);
    coarse_pair.push_back(edge->blur);
  }
  double middle = percentile(middle_pair, 0.5), coarse = percentile(coarse_pair, 0.5);
  result.scale_agreement = 1 - std::abs(middle - coarse) / (middle + coarse + 0.5);
  FallOff energy = fall_off(space, in_subject);
  if (energy.valid && energy.most > 0) {
    result.smear = std::sqrt(energy.most * energy.most - energy.least * energy.least);
    result.smear_ratio = energy.least / energy.most;
    double degrees = std::fmod(-energy.angle * 180 / std::numbers::pi + 360, 180);
    result.smear_angle = degrees >= 179.5 ? 0 : degrees;
  }
  return result;
}

Tone tone(const GreyImage& g) {
  Tone result;
  if (g.levels.empty()) return result;
  // Levels are bytes: each one's share of white is looked up rather than divided anew.
  static const std::array<double, 256> shares = [] {
    std::array<double, 256> table;
    for (int level = 0; level < 256; ++level) table[size_t(level)] = level / 255.0;
    return table;
  }();
  double sum = 0, squares = 0;
  size_t clipped = 0;
  for (uint8_t level : g.levels) {
    const double value = shares[level];
    sum += value;
    squares += value * value;
    clipped += value < 0.02 || value > 0.98;
  }
  double count = double(g.levels.size());
  result.mean = sum / count;
  result.contrast = std::sqrt(std::max(0.0, squares / count - result.mean * result.mean));
  result.clipped = double(clipped) / count;
  // Each row's Sobel gradients are worked out whole (integer sums, then the magnitudes in one
  // vectorised pass) and summed pixel by pixel in order: the sums are those of a pixel-by-pixel
  // walk, at a fraction of its time.
  double energy = 0, ex = 0, ey = 0;
  const int inner = g.width - 2;
  if (inner > 0) {
    cv::Mat1f sx(1, inner), sy(1, inner), magnitude(1, inner);
    const size_t width = size_t(g.width);
    for (int y = 1; y + 1 < g.height; ++y) {
      const uint8_t* above = g.levels.data() + size_t(y - 1) * width;
      const uint8_t* row = above + width;
      const uint8_t* below = row + width;
      for (int i = 0; i < inner; ++i) {
        // Pixel x = i + 1; its neighbours are i and i + 2.
        const int left = above[i] + 2 * row[i] + below[i];
        const int right = above[i + 2] + 2 * row[i + 2] + below[i + 2];
        const int up = above[i] + 2 * above[i + 1] + above[i + 2];
        const int down = below[i] + 2 * below[i + 1] + below[i + 2];
        sx(0, i) = float(right - left) / 4;
        sy(0, i) = float(down - up) / 4;
      }
      cv::magnitude(sx, sy, magnitude);
      for (int i = 0; i < inner; ++i) {
        const double m = magnitude(0, i);
        energy += m;
        ex += m * (i + 1);
        ey += m * y;
      }
    }
  }
  if (energy > 0) {
    result.detail_x = ex / energy / g.width;
    result.detail_y = ey / energy / g.height;
  }
  return result;
}

std::vector<RegionBox> detailed_regions(const GreyImage& g, size_t limit, int minimum_edges) {
  std::array<int, 16> counts{};
  if (g.width < 16 || g.height < 16) return {};
  cv::Mat levels = levels_of(g);
  for (const StepEdge& edge : step_edges(scale_space(levels, noise_level(levels)))) {
    ++counts[size_t(std::min(3, edge.y * 4 / g.height) * 4 + std::min(3, edge.x * 4 / g.width))];
  }
  std::vector<int> cells(16);
  for (int i = 0; i < 16; ++i) cells[size_t(i)] = i;
  std::stable_sort(cells.begin(), cells.end(),
                   [&](int a, int b) { return counts[size_t(a)] > counts[size_t(b)]; });
  std::vector<RegionBox> regions;
  int best = counts[size_t(cells[0])];
  for (int cell : cells) {
    int count = counts[size_t(cell)];
    if (regions.size() >= limit || count < minimum_edges || count * 2 < best) break;
    int row = cell / 4, column = cell % 4;
    regions.push_back({row * 250, column * 250, row * 250 + 250, column * 250 + 250});
  }
  return regions;
}

}  // namespace service
