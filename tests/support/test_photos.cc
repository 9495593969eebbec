/*
 * Supplies test images by decoding a file, rescaling an existing image or filling a frame with one
 * colour.
 */
#include "tests/support/test_photos.h"

#include "vantrel/decode.h"
#include "vantrel/vips_runtime.h"

namespace testing_support {

vantrel::RgbImage read_photo(const std::filesystem::path& path) {
  vantrel::InventoryRecord record;
  // load_image takes a folder and a record relative to it, so the path is split into its parent
  // and file name.
  record.relative_path = path.filename().string();
  return vantrel::load_image(path.parent_path(), record);
}

vantrel::RgbImage resized(const vantrel::RgbImage& image, int width, int height) {
  // Each axis has its own factor: 400x200 to 100x100 uses 0.25 and 0.5, so proportions may change.
  return vantrel::rgb_pixels(vantrel::vips_view(image).resize(
      static_cast<double>(width) / image.width,
      vips::VImage::option()->set("vscale", static_cast<double>(height) / image.height)));
}

vantrel::RgbImage uniform(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  // Widening before the multiplication keeps large sizes from overflowing int.
  vantrel::RgbImage image{width, height, vantrel::PixelBytes(size_t(width) * height * 3, 0)};
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = red;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = blue;
  }
  return image;
}

}  // namespace testing_support
