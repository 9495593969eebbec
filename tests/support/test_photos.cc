#include "tests/support/test_photos.h"

#include <glib.h>

#include <cstdlib>
#include <vips/vips8>

#include "vantrel/vips_init.h"

namespace testing_support {
namespace {

vantrel::RgbImage from_vips(const vips::VImage& image) {
  size_t size = 0;
  void* data = image.write_to_memory(&size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  vantrel::RgbImage result{image.width(), image.height(),
                           std::vector<uint8_t>(bytes, bytes + size)};
  g_free(data);
  return result;
}

}  // namespace

vantrel::RgbImage read_photo(const std::filesystem::path& path) {
  vantrel::ensure_vips();
  vips::VImage image = vips::VImage::new_from_file(path.c_str()).autorot();
  if (image.has_alpha()) image = image.flatten();
  image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
  return from_vips(image);
}

vantrel::RgbImage resized(const vantrel::RgbImage& image, int width, int height) {
  vantrel::ensure_vips();
  vips::VImage source =
      vips::VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                    image.width, image.height, 3, VIPS_FORMAT_UCHAR);
  return from_vips(source.resize(
      static_cast<double>(width) / image.width,
      vips::VImage::option()->set("vscale", static_cast<double>(height) / image.height)));
}

vantrel::RgbImage uniform(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  vantrel::RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = red;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = blue;
  }
  return image;
}

}  // namespace testing_support
