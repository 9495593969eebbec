// Small DNG files written from generated Bayer data, for RAW decoding tests and benchmarks.
#ifndef TESTS_SUPPORT_DNG_H_
#define TESTS_SUPPORT_DNG_H_

#include <cstdint>
#include <string>

namespace testing_support {

// What to write: a width x height single-plane mosaic under a 2 x 2 colour filter `cfa` (four of
// 'R', 'G', 'B' in reading order, e.g. "RGGB"), `bits` per sample (8..16; below 16 packed
// most-significant bit first, each row starting on a byte), and the EXIF orientation 1..8.
struct DngSpec {
  int width = 64;
  int height = 48;
  int bits = 14;
  std::string cfa = "RGGB";
  int orientation = 1;
  // An embedded preview of preview_width x preview_height, as the stored (unrotated) JPEG
  // bytes; none when empty.
  std::string preview_jpeg;
  int preview_width = 0;
  int preview_height = 0;
};

// An uncompressed DNG 1.4 of a textured scene whose left half is red and right half blue,
// in linear sRGB primaries under D65, with camera neutral white balance; with the preview in a
// second directory when `spec` carries one.
std::string dng_bytes(const DngSpec& spec);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DNG_H_
