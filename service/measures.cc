#include "service/measures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vantrel/vips_runtime.h"

namespace service {
namespace {

// A gradient step of at least this many levels (Sobel, divided by 4) counts as a strong edge.
constexpr float kEdgeStrength = 12.0f;
constexpr double kMaxPixels = 40e6;

float sobel_x(const GreyImage& g, int x, int y) {
  return (g.at(x + 1, y - 1) + 2 * g.at(x + 1, y) + g.at(x + 1, y + 1) - g.at(x - 1, y - 1) -
          2 * g.at(x - 1, y) - g.at(x - 1, y + 1)) /
         4;
}

float sobel_y(const GreyImage& g, int x, int y) {
  return (g.at(x - 1, y + 1) + 2 * g.at(x, y + 1) + g.at(x + 1, y + 1) - g.at(x - 1, y - 1) -
          2 * g.at(x, y - 1) - g.at(x + 1, y - 1)) /
         4;
}

// Width of the edge at (x, y) along the step (dx, dy): walks both ways while the level keeps
// rising (or falling) and returns the distance between the two extrema.
int edge_width(const GreyImage& g, int x, int y, int dx, int dy, float gradient) {
  float sign = gradient > 0 ? 1.0f : -1.0f;
  int after = 0, before = 0;
  for (int cx = x, cy = y;; ++after) {
    int nx = cx + dx, ny = cy + dy;
    if (nx < 0 || ny < 0 || nx >= g.width || ny >= g.height) break;
    if (sign * (g.at(nx, ny) - g.at(cx, cy)) <= 0) break;
    cx = nx, cy = ny;
  }
  for (int cx = x, cy = y;; ++before) {
    int nx = cx - dx, ny = cy - dy;
    if (nx < 0 || ny < 0 || nx >= g.width || ny >= g.height) break;
    if (sign * (g.at(cx, cy) - g.at(nx, ny)) <= 0) break;
    cx = nx, cy = ny;
  }
  return after + before;
}

// Calls `edge(x, y, width, across_rows)` for every strong edge of the image.
template <class Edge>
void for_each_edge(const GreyImage& g, Edge edge) {
  for (int y = 2; y + 2 < g.height; ++y) {
    for (int x = 2; x + 2 < g.width; ++x) {
      float gx = sobel_x(g, x, y), gy = sobel_y(g, x, y);
      // An edge crossed along the row: the horizontal gradient dominates and peaks here.
      if (std::abs(gx) >= kEdgeStrength && std::abs(gx) >= std::abs(gy) &&
          std::abs(gx) >= std::abs(sobel_x(g, x - 1, y)) &&
          std::abs(gx) > std::abs(sobel_x(g, x + 1, y))) {
        edge(x, y, edge_width(g, x, y, 1, 0, gx), true);
      }
      if (std::abs(gy) >= kEdgeStrength && std::abs(gy) > std::abs(gx) &&
          std::abs(gy) >= std::abs(sobel_y(g, x, y - 1)) &&
          std::abs(gy) > std::abs(sobel_y(g, x, y + 1))) {
        edge(x, y, edge_width(g, x, y, 0, 1, gy), false);
      }
    }
  }
}

}  // namespace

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

Sharpness sharpness(const GreyImage& g) {
  Sharpness result;
  if (g.width < 5 || g.height < 5) return result;
  double rows = 0, columns = 0;
  int row_edges = 0, column_edges = 0;
  for_each_edge(g, [&](int, int, int width, bool across_rows) {
    (across_rows ? rows : columns) += width;
    ++(across_rows ? row_edges : column_edges);
  });
  result.edges = row_edges + column_edges;
  result.row_edges = row_edges;
  result.across_rows = row_edges ? rows / row_edges : 0;
  result.across_columns = column_edges ? columns / column_edges : 0;
  double sum = 0, squares = 0;
  size_t count = 0;
  for (int y = 1; y + 1 < g.height; ++y) {
    for (int x = 1; x + 1 < g.width; ++x) {
      double value =
          g.at(x - 1, y) + g.at(x + 1, y) + g.at(x, y - 1) + g.at(x, y + 1) - 4.0 * g.at(x, y);
      sum += value;
      squares += value * value;
      ++count;
    }
  }
  double mean = sum / double(count);
  result.laplacian_deviation = std::sqrt(std::max(0.0, squares / double(count) - mean * mean));
  return result;
}

Tone tone(const GreyImage& g) {
  Tone result;
  if (g.levels.empty()) return result;
  double sum = 0, squares = 0;
  size_t clipped = 0;
  for (float level : g.levels) {
    double value = level / 255.0;
    sum += value;
    squares += value * value;
    clipped += value < 0.02 || value > 0.98;
  }
  double count = double(g.levels.size());
  result.mean = sum / count;
  result.contrast = std::sqrt(std::max(0.0, squares / count - result.mean * result.mean));
  result.clipped = double(clipped) / count;
  double energy = 0, ex = 0, ey = 0;
  for (int y = 1; y + 1 < g.height; ++y) {
    for (int x = 1; x + 1 < g.width; ++x) {
      double magnitude = std::hypot(sobel_x(g, x, y), sobel_y(g, x, y));
      energy += magnitude;
      ex += magnitude * x;
      ey += magnitude * y;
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
  if (g.width < 8 || g.height < 8) return {};
  for_each_edge(g, [&](int x, int y, int, bool) {
    ++counts[size_t(std::min(3, y * 4 / g.height) * 4 + std::min(3, x * 4 / g.width))];
  });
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
