// The 24-megapixel photos the benchmarks decode, made once per run.
#ifndef BENCH_BENCH_PHOTOS_H_
#define BENCH_BENCH_PHOTOS_H_

#include <filesystem>

namespace vantrel {

// A temporary folder, removed at exit, with "photo.jpg" (6000 x 4000, photographic detail and
// sensor-like noise, about 7 MB) and "frame.dng" (6000 x 4000, 14-bit RGGB, with a 1620 x 1080
// embedded JPEG preview). Made at the first call; needs the shared fixtures.
const std::filesystem::path& benchmark_photos();

}  // namespace vantrel

#endif  // BENCH_BENCH_PHOTOS_H_
