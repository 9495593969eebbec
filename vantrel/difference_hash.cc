/*
 * Decodes a JPEG with libvips, reduces it to a tiny grey image and packs the brightness
 * comparisons of neighbouring pixels into 64 bits. Decoding and size failures end in the same
 * ValidationError.
 */
#include "vantrel/difference_hash.h"

#include <glib.h>

#include <memory>
#include <vips/vips8>

#include "vantrel/errors.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {

uint64_t difference_hash(std::string_view jpeg) {
  // Nine columns give eight neighbour pairs per row, so eight rows fill 64 bits.
  constexpr int COLUMNS = 9;
  constexpr int ROWS = 8;
  start_vips();
  try {
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    if (image.bands() >= 3) {
      image = image.extract_band(0, vips::VImage::option()->set("n", 3))
                  .recomb(vips::VImage::new_matrixv(3, 1, 0.299, 0.587, 0.114));
    } else {
      image = image.extract_band(0);
    }
    // recomb yields floats; one byte per pixel is needed for the 72-byte check and the uint8_t
    // reads below.
    image = image.cast(VIPS_FORMAT_UCHAR);
    // Each axis has its own scale, so the aspect ratio is not kept.
    image = image.resize(static_cast<double>(COLUMNS) / image.width(),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(ROWS) / image.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
    size_t size = 0;
    void* memory = image.write_to_memory(&size);
    // Frees the pixels on the throw below too.
    std::unique_ptr<void, decltype(&g_free)> owned(memory, &g_free);
    if (image.width() != COLUMNS || image.height() != ROWS || size != COLUMNS * ROWS) {
      throw ValidationError("This thumbnail could not be read for comparison.");
    }
    const auto* pixels = static_cast<const uint8_t*>(memory);
    uint64_t bits = 0;
    for (int y = 0; y < ROWS; ++y) {
      for (int x = 0; x < COLUMNS - 1; ++x) {
        bits = (bits << 1) | (pixels[y * COLUMNS + x] > pixels[y * COLUMNS + x + 1] ? 1 : 0);
      }
    }
    return bits;
  } catch (const vips::VError&) {
    throw ValidationError("This thumbnail could not be read for comparison.");
  }
}

}  // namespace vantrel
