/*
 * Checks an image and its quality, has libvips encode it into memory and returns the bytes as a
 * string.
 */
#include "vantrel/jpeg.h"

#include <glib.h>

#include <stdexcept>

#include "vantrel/errors.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {

std::string jpeg(const RgbImage& image, int quality) {
  // A 2 x 2 image must hold exactly 12 bytes; the cast keeps the product from being computed in
  // int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    throw ValidationError("Cannot encode an empty image");
  }
  if (quality < 1 || quality > 100) throw ValidationError("JPEG quality must be within 1..100");
  void* buffer = nullptr;
  size_t length = 0;
  try {
    vips_view(image).write_to_buffer(".jpg", &buffer, &length,
                                     vips::VImage::option()
                                         ->set("Q", quality)
                                         ->set("optimize_coding", true)
                                         ->set("interlace", false)
                                         ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)
                                         ->set("strip", true));
  } catch (const vips::VError& error) {
    // libvips accumulates messages in a shared buffer; uncleared, they would turn up in a later
    // error.
    vips_error_clear();
    throw std::runtime_error(std::string("JPEG encoding failed: ") + error.what());
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  // The encoder's buffer belongs to the caller and comes from GLib's allocator.
  g_free(buffer);
  return bytes;
}

}  // namespace vantrel
