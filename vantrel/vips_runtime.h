// Process-wide start of the image facility (libvips).
#ifndef VANTREL_VIPS_RUNTIME_H_
#define VANTREL_VIPS_RUNTIME_H_

#include <optional>
#include <vips/vips8>

#include "vantrel/image.h"

namespace vantrel {

// Starts libvips once per process; later calls return at once. Thread-safe. Turns off the
// operation cache, so that memory held by libvips stays bounded by the images in use, runs each
// pipeline on one worker thread (callers bring their own parallelism, a photo per thread), and
// keeps libvips' warnings off standard error (every failure reaches the caller as an exception).
// Throws ImageLoadError when libvips cannot start.
void start_vips();

// A libvips image that reads `image`'s pixels in place (no copy, no metadata). `image` must
// outlive the returned image and every pipeline built on it. Starts libvips if needed.
vips::VImage vips_view(const RgbImage& image);

// `source` opened for one top-to-bottom read with the libvips loader of its content when that is
// JPEG, PNG, TIFF or WebP; nullopt for any other content, which no loader gets to parse. The
// loader fails on damage as `fail_on` says; a JPEG is decoded at 1/`shrink` (1, 2, 4 or 8) of its
// size. Throws vips::VError when that loader cannot open it.
std::optional<vips::VImage> load_raster(const vips::VSource& source, VipsFailOn fail_on,
                                        int shrink = 1);

// Runs the pipeline ending in `image` (3 bands of 8 bits) into a new RgbImage of its size.
// Throws vips::VError when the pipeline fails.
RgbImage rgb_pixels(const vips::VImage& image);

}  // namespace vantrel

#endif  // VANTREL_VIPS_RUNTIME_H_
