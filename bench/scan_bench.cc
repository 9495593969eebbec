// A library scan of many small JPEGs and of a card of large RAW files: total time, the share
// spent in the catalog, and the scan's hashing throughput against single-process
// `openssl dgst -sha256` over the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "companion/catalog/store.h"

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

// Each iteration scans into a fresh catalog, so every photo is inserted. The listener's first
// reading marks the end of the inventory and its last the end of hashing; what follows is the
// catalog's work.
void BM_Scan(benchmark::State& state, int count, size_t size, const char* extension) {
  Scratch scratch;
  const fs::path photos = scratch.path / "photos";
  write_library(photos, count, size, extension);
  const std::string openssl =
      "cd '" + photos.string() + "' && openssl dgst -sha256 *." + extension + " > /dev/null";
  double total = 0, hashing = 0, catalog = 0, reference = 0;
  int64_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store store(scratch.path / ("workspace" + std::to_string(run++)));
    Clock::time_point first{}, last{};
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    store.add_folder(photos, [&](const ScanCounts& counts) {
      const Clock::time_point at = Clock::now();
      if (counts.bytes_hashed == 0 && counts.photos_hashed == 0) first = at;
      if (counts.photos_hashed == counts.photos) last = at;
      bytes = counts.bytes;
    });
    const Clock::time_point end = Clock::now();
    state.PauseTiming();
    total += seconds(end - start);
    hashing += seconds(last - first);
    catalog += seconds(end - last);
    const Clock::time_point before_openssl = Clock::now();
    if (std::system(openssl.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    reference += seconds(Clock::now() - before_openssl);
    state.ResumeTiming();
  }
  const double runs = double(state.iterations());
  state.counters["total_s"] = total / runs;
  state.counters["catalog_share"] = catalog / total;
  state.counters["hash_GBps"] = double(bytes) * runs / hashing / 1e9;
  state.counters["openssl_GBps"] = double(bytes) * runs / reference / 1e9;
  state.counters["hash_vs_openssl"] = reference / hashing;
}
BENCHMARK_CAPTURE(BM_Scan, small_jpegs, 10000, size_t{40} << 10, "jpg")
    ->Iterations(2)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Scan, large_raws, 200, size_t{25} << 20, "CR2")
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace companion
