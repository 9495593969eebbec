#include "vantrel/overview.h"

#include <algorithm>
#include <cmath>

#include "vantrel/errors.h"
#include "vantrel/jpeg.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {

namespace {

// Of floor(exact) and ceil(exact) for the shorter side, the one whose ratio (long over
// short, or short over long) is closer to `aspect`; the floor on a tie, never below 1.
int closer_side(double exact, double aspect, int fixed, bool side_is_width) {
  const int low = std::max(1, static_cast<int>(std::floor(exact)));
  const int high = std::max(1, static_cast<int>(std::ceil(exact)));
  auto error = [&](int side) {
    const double ratio =
        side_is_width ? static_cast<double>(side) / fixed : static_cast<double>(fixed) / side;
    return std::fabs(ratio - aspect);
  };
  return error(high) < error(low) ? high : low;
}

}  // namespace

Size overview_size(int width, int height, int max_edge) {
  if (max_edge < 1) throw ValidationError("max_edge must be positive");
  if (width <= max_edge && height <= max_edge) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  if (aspect <= 1) return {closer_side(max_edge * aspect, aspect, max_edge, true), max_edge};
  return {max_edge, closer_side(max_edge / aspect, aspect, max_edge, false)};
}

std::string make_overview(const RgbImage& image, int max_edge) {
  return make_overview(image, overview_size(image.width, image.height, max_edge));
}

RgbImage overview_image(const RgbImage& image, Size size) {
  if (image.width <= 0 || image.height <= 0) throw ValidationError("Cannot encode an empty image");
  if (size.width > image.width || size.height > image.height) {
    throw ValidationError("Cannot enlarge an overview");
  }
  if (size.width == image.width && size.height == image.height) return image;
  // A large reduction first averages boxes of an integer size, leaving at least a factor of two
  // for Lanczos: a Lanczos kernel grows with the factor, and a thumbnail of a 24-megapixel photo
  // would otherwise weigh 75 source pixels per output pixel on each axis.
  vips::VImage view = vips_view(image);
  const int box = static_cast<int>(std::min(static_cast<double>(image.width) / size.width,
                                            static_cast<double>(image.height) / size.height) /
                                   2);
  if (box >= 2) view = view.shrink(box, box);
  // The Lanczos pass runs on both axes as libvips' vertical reduction, the frame turned a
  // quarter for the horizontal one: libvips vectorises only its vertical pass, and for a
  // 24-megapixel photo's overview its horizontal one took 74 ms of processor time, against 32 ms
  // for the two turns and the vertical pass.
  // Each pass rounds its side (side / factor) to the nearest integer, which is exactly the target
  // for these factors (checked over 67,000 sizes, with and without the box step).
  auto lanczos = [] { return vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3); };
  if (view.height() > size.height) {
    view = view.reducev(static_cast<double>(view.height()) / size.height, lanczos());
  }
  if (view.width() > size.width) {
    view = view.rot(VIPS_ANGLE_D90)
               .reducev(static_cast<double>(view.width()) / size.width, lanczos())
               .rot(VIPS_ANGLE_D270);
  }
  return rgb_pixels(view);
}

std::string make_overview(const RgbImage& image, Size size) {
  if (size.width == image.width && size.height == image.height)
    return jpeg(image, OVERVIEW_QUALITY);
  return jpeg(overview_image(image, size), OVERVIEW_QUALITY);
}

}  // namespace vantrel
