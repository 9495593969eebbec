#include "vantrel/vips_runtime.h"

#include <mutex>
#include <vips/vips8>

#include "vantrel/errors.h"

namespace vantrel {

namespace {

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void start_vips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (VIPS_INIT("vantrel") != 0) return;
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Callers work on one photo per thread of their own (review and preview workers, the
    // service's requests), so a pipeline's own worker pool would only contend with them for the
    // same processors: on two processors, two review workers made 126 reviews a minute with one
    // worker a pipeline against 118-119 with one a processor, and peaked 100 MB lower.
    vips_concurrency_set(1);
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      drop_message, nullptr);
    started = true;
  });
  if (!started) throw ImageLoadError("The image library could not start.");
}

vips::VImage vips_view(const RgbImage& image) {
  start_vips();
  // libvips only reads from this buffer; it wants a mutable pointer all the same.
  void* pixels = const_cast<uint8_t*>(image.pixels.data());
  return vips::VImage::new_from_memory(pixels, image.pixels.size(), image.width, image.height, 3,
                                       VIPS_FORMAT_UCHAR);
}

std::optional<vips::VImage> load_raster(const vips::VSource& source, VipsFailOn fail_on,
                                        int shrink) {
  start_vips();
  auto options = [&] {
    return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", fail_on);
  };
  VipsSource* raw = source.get_source();
  // The tests look at the source's content, not at a file name; shrink reaches only the JPEG
  // loader.
  if (vips_foreign_is_a_source("jpegload_source", raw))
    return vips::VImage::jpegload_source(source, options()->set("shrink", shrink));
  if (vips_foreign_is_a_source("pngload_source", raw))
    return vips::VImage::pngload_source(source, options());
  if (vips_foreign_is_a_source("tiffload_source", raw))
    return vips::VImage::tiffload_source(source, options());
  if (vips_foreign_is_a_source("webpload_source", raw))
    return vips::VImage::webpload_source(source, options());
  return std::nullopt;
}

RgbImage rgb_pixels(const vips::VImage& image) {
  RgbImage pixels{image.width(), image.height(), {}};
  // Widening before multiplying keeps large sizes in range: 40000 x 40000 x 3 is 4.8 billion,
  // beyond a 32-bit int.
  pixels.pixels.resize(static_cast<size_t>(pixels.width) * pixels.height * 3);
  // The target image wraps the vector's own memory, so this write evaluates the pipeline into it.
  image.write(vips::VImage::new_from_memory(pixels.pixels.data(), pixels.pixels.size(),
                                            pixels.width, pixels.height, 3, VIPS_FORMAT_UCHAR));
  return pixels;
}

}  // namespace vantrel
