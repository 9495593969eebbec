// The metadata-free JPEG encoder behind every piece of evidence.
#ifndef VANTREL_JPEG_H_
#define VANTREL_JPEG_H_

#include <string>

#include "vantrel/image.h"

namespace vantrel {

// Quality of native crops; overviews use 90.
inline constexpr int CROP_QUALITY = 93;

// Encodes `image` as a baseline JPEG of the given quality (1..100): 4:4:4 chroma, optimised
// Huffman tables, and nothing in the stream but the image (no EXIF, ICC profile, comment or
// thumbnail). Returns the JPEG bytes. Throws ValidationError for an empty image or a quality
// outside 1..100, std::runtime_error when the encoder fails. Thread-safe; `image` is not changed.
std::string jpeg(const RgbImage& image, int quality = CROP_QUALITY);

}  // namespace vantrel

#endif  // VANTREL_JPEG_H_
