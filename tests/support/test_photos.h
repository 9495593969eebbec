// Photos for tests and benchmarks: real fixture photos, resized copies and plain colour frames.
#ifndef TESTS_SUPPORT_TEST_PHOTOS_H_
#define TESTS_SUPPORT_TEST_PHOTOS_H_

#include <cstdint>
#include <filesystem>

#include "vantrel/image.h"

namespace testing_support {

// Decodes the photo at `path` as the library does (load_image). Throws ImageLoadError when it
// cannot.
vantrel::RgbImage read_photo(const std::filesystem::path& path);

// `image` resized to exactly `width` x `height` with a Lanczos filter.
vantrel::RgbImage resized(const vantrel::RgbImage& image, int width, int height);

// A `width` x `height` image of one colour.
vantrel::RgbImage uniform(int width, int height, uint8_t red, uint8_t green, uint8_t blue);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TEST_PHOTOS_H_
