// Decoding one photo into the plain RGB pixels that evidence is cut from.
#ifndef VANTREL_DECODE_H_
#define VANTREL_DECODE_H_

#include <filesystem>
#include <string>

#include "vantrel/image.h"
#include "vantrel/inventory.h"

namespace vantrel {

// Largest width * height that is ever decoded (195,000,000 bytes of RGB).
inline constexpr long long MAX_DECODED_PIXELS = 65'000'000;

// Decodes the primary source of `record` (only `relative_path` and `ingest_error` are read) under
// the photo folder `root`: full size, stored orientation applied, 8-bit RGB, no metadata. RAW files
// go through LibRaw, the raster formats (JPEG, PNG, TIFF, BMP, WebP) through libvips. Sizes are
// checked against MAX_DECODED_PIXELS before any pixel is decoded.
//
// Throws ImageLoadError with a message for the photographer on every failure: the containment
// check, an unsupported format (carrying the record's `ingest_error` when it has one), the size
// limit, a missing RAW decoder, or any decode failure, including truncated or corrupt data; a
// partial image is never returned. A photo folder that no longer exists throws the system's
// not-found error as a ValidationError. Thread-safe; the caller owns the result.
RgbImage load_image(const std::filesystem::path& root, const InventoryRecord& record);

}  // namespace vantrel

#endif  // VANTREL_DECODE_H_
