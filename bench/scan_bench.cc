// A library scan of many small camera JPEGs and of a card of large RAW files: total time, the
// share spent in the catalog, and the scan against single-process `openssl dgst -sha256` over
// the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <vips/vips8>

#include "bench/processor_time.h"
#include "companion/catalog/store.h"
#include "tests/support/files.h"
#include "vantrel/vips_runtime.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private folder removed with its content when the benchmark ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ombriel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category());
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// `count` files of `size` incompressible bytes named IMG_00000.<extension>, ...
void write_library(const fs::path& folder, int count, size_t size, const char* extension) {
  fs::create_directories(folder);
  std::vector<char> block(std::min<size_t>(size, 1 << 20));
  std::mt19937_64 random(7);
  for (auto& byte : block) byte = static_cast<char>(random());
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.%s", i, extension);
    std::ofstream out(folder / name, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) {
      block[(written / block.size() + i) % block.size()] ^= 1;  // every file and piece differs
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
  }
}

// A small camera JPEG of a fixture scene with the EXIF facts a camera writes (stamped by
// exiftool); empty when the fixtures or exiftool are missing.
std::string camera_jpeg(const fs::path& scratch) {
  const fs::path scene = testing_support::fixtures() / "orientation" / "Landscape_1.jpg";
  if (!fs::exists(scene)) return {};
  vantrel::start_vips();
  const fs::path file = scratch / "camera.jpg";
  vips::VImage::thumbnail(scene.c_str(), 480)
      .jpegsave(file.c_str(), vips::VImage::option()->set("Q", 92));
  const std::string stamp =
      "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS R6' "
      "'-DateTimeOriginal=2024:06:15 19:04:11' -ExposureTime=1/250 "
      "-FNumber=2.8 -ISO=800 -FocalLength=85 '-LensModel=RF85mm F2' '" +
      file.string() + "'";
  if (std::system(stamp.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `count` copies of `jpeg` named IMG_00000.jpg, ..., each made `size` bytes long and different
// from the others by a comment segment right after the start marker.
void write_camera_jpegs(const fs::path& folder, int count, size_t size, const std::string& jpeg) {
  fs::create_directories(folder);
  const size_t comment = std::max<size_t>(size, jpeg.size() + 16) - jpeg.size();
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
    std::string segment = "\xff\xfe";
    segment += static_cast<char>((comment - 2) >> 8);
    segment += static_cast<char>((comment - 2) & 0xff);
    segment += name;
    segment.resize(comment, ' ');
    std::ofstream out(folder / name, std::ios::binary);
    out.write(jpeg.data(), 2);
    out << segment;
    out.write(jpeg.data() + 2, static_cast<std::streamsize>(jpeg.size() - 2));
  }
}

// Each iteration scans into a fresh catalog, so every photo is inserted. The listener's first
// reading marks the end of the inventory and its last the end of hashing; what follows is the
// catalog's work.
void BM_Scan(benchmark::State& state, int count, size_t size, const char* extension) {
  Scratch scratch;
  const fs::path photos = scratch.path / "photos";
  if (std::string_view(extension) == "jpg") {
    const std::string jpeg = camera_jpeg(scratch.path);
    if (jpeg.empty()) {
      state.SkipWithError("needs the shared fixtures and exiftool");
      return;
    }
    write_camera_jpegs(photos, count, size, jpeg);
  } else {
    write_library(photos, count, size, extension);
  }
  const std::string openssl =
      "cd '" + photos.string() + "' && openssl dgst -sha256 *." + extension + " > /dev/null";
  double total = 0, hashing = 0, catalog = 0, reference = 0, scan_cpu = 0, reference_cpu = 0;
  int64_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store store(scratch.path / ("workspace" + std::to_string(run++)));
    Clock::time_point first{}, last{};
    state.ResumeTiming();
    const double cpu_before = bench::processor_seconds(RUSAGE_SELF);
    const Clock::time_point start = Clock::now();
    store.add_folder(photos, [&](const ScanCounts& counts) {
      const Clock::time_point at = Clock::now();
      if (counts.bytes_hashed == 0 && counts.photos_hashed == 0) first = at;
      if (counts.photos_hashed == counts.photos) last = at;
      bytes = counts.bytes;
    });
    const Clock::time_point end = Clock::now();
    scan_cpu += bench::processor_seconds(RUSAGE_SELF) - cpu_before;
    state.PauseTiming();
    total += seconds(end - start);
    hashing += seconds(last - first);
    catalog += seconds(end - last);
    const double children_before = bench::processor_seconds(RUSAGE_CHILDREN);
    const Clock::time_point before_openssl = Clock::now();
    if (std::system(openssl.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    reference += seconds(Clock::now() - before_openssl);
    reference_cpu += bench::processor_seconds(RUSAGE_CHILDREN) - children_before;
    state.ResumeTiming();
  }
  const double runs = double(state.iterations());
  state.counters["total_s"] = total / runs;
  state.counters["catalog_share"] = catalog / total;
  state.counters["hash_GBps"] = double(bytes) * runs / hashing / 1e9;
  state.counters["openssl_GBps"] = double(bytes) * runs / reference / 1e9;
  state.counters["hash_vs_openssl"] = reference / hashing;
  state.counters["scan_vs_openssl"] = reference / total;
  // On a busy machine the wall-clock ratio measures the load; this one assumes the scan's
  // processor time spread evenly over two cores, against openssl's one.
  state.counters["scan_cpu_s"] = scan_cpu / runs;
  state.counters["two_core_scan_vs_openssl"] = reference_cpu / (scan_cpu / 2);
}
BENCHMARK_CAPTURE(BM_Scan, small_jpegs, 10000, size_t{40} << 10, "jpg")
    ->Iterations(2)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Scan, large_raws, 200, size_t{25} << 20, "CR2")
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace companion
