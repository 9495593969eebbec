// Decoding one photo into the plain RGB pixels that evidence is cut from.
#ifndef VANTREL_DECODE_H_
#define VANTREL_DECODE_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "vantrel/digest.h"
#include "vantrel/image.h"
#include "vantrel/inventory.h"
#include "vantrel/overview.h"

namespace vantrel {

// Largest width * height that is ever decoded (195,000,000 bytes of RGB).
inline constexpr long long MAX_DECODED_PIXELS = 65'000'000;

// Asked once by a decode, after the file's header was read and before any pixel is decoded,
// with the most bytes the decode will hold at once: the frame at the size being decoded (3 bytes
// a pixel), plus a BMP's whole file, or for a RAW file its bytes, its sensor data and LibRaw's
// working frame (a RAW's reduced decode is counted as a full one, as its embedded preview may not
// serve). It may block, or throw to abandon the decode; what it throws reaches the caller
// unchanged. An empty admission admits everything.
using DecodeAdmission = std::function<void(size_t bytes)>;

// Decodes the primary source of `record` (only `relative_path` and `ingest_error` are read),
// open as the regular file `fd`, from its first byte: exactly the bytes behind that descriptor
// are decoded, whatever the photo folder holds under that name meanwhile. Full size, stored
// orientation applied, 8-bit RGB, no metadata. RAW files go through LibRaw, the raster formats
// (JPEG, PNG, TIFF, BMP, WebP) through libvips. Sizes are checked against MAX_DECODED_PIXELS before
// any pixel is decoded.
//
// Throws ImageLoadError with a message for the photographer on every failure: the containment
// check, an unsupported format (carrying the record's `ingest_error` when it has one), the size
// limit, a missing RAW decoder, or any decode failure, including truncated or corrupt data; a
// partial image is never returned. A descriptor that is not a regular file throws "Not a
// regular file: {relative_path}" before anything is read. Thread-safe; the caller keeps owning
// `fd` and the result is the caller's. `admit` is asked before the pixels are decoded.
//
// When `digest` is given, it is restarted and, once the call returns, holds every byte of the
// file from its first to its end, each read once: the very bytes the pixels were decoded from
// (the common JPEG hashed as libjpeg reads it, anything else read whole into memory, hashed and
// decoded from there). Comparing it with a known hash proves what was decoded. After a throw
// it holds an unspecified part of the file.
RgbImage load_image(int fd, const InventoryRecord& record, const DecodeAdmission& admit = {},
                    Sha256* digest = nullptr);

// The primary source decoded only as far as an overview with edge `max_edge` needs, for
// thumbnails: `full` is the size load_image would return, and `image` is the oriented frame at
// no less than overview_size(full.width, full.height, max_edge) on either side. A JPEG is
// decoded at 1/2, 1/4 or 1/8 of its size by DCT scaling where that still suffices; a RAW
// file's embedded JPEG preview is used when it is at least that large and has the frame's
// proportions (LibRaw's orientation applied, as load_image does); everything else, and a RAW
// without such a preview, is decoded in full. Reads `fd` as load_image does, feeding `digest`
// the same way, and throws what it throws, and ValidationError "max_edge must be positive" for
// max_edge < 1. Thread-safe.
struct ReducedImage {
  RgbImage image;
  Size full;
};
ReducedImage load_reduced(int fd, const InventoryRecord& record, int max_edge,
                          const DecodeAdmission& admit = {}, Sha256* digest = nullptr);

// load_image of the primary source under the photo folder `root`, opened after the containment
// check without following a link and without blocking. Throws the containment check's
// messages (a photo folder that no longer exists throws the system's not-found error as a
// ValidationError) and those of load_image.
RgbImage load_image(const std::filesystem::path& root, const InventoryRecord& record);

}  // namespace vantrel

#endif  // VANTREL_DECODE_H_
