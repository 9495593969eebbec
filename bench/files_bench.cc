// Hashing throughput of the file facility against `openssl dgst -sha256` over the same files,
// and the inventory of a large tree.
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

#include "companion/files/files.h"
#include "vantrel/inventory.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// A private folder removed with its content when the benchmark ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "ombriel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `count` files of `size` bytes of incompressible data named 0000.CR2, 0001.CR2, ...
std::vector<std::string> write_files(const fs::path& folder, int count, size_t size) {
  std::vector<std::string> names;
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(42);
  for (auto& byte : block) byte = static_cast<char>(random());
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.CR2", i);
    std::ofstream out(folder / name, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) {
      block[written / block.size() % block.size()] ^= 1;  // no two pieces alike
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    names.push_back(name);
  }
  return names;
}

// file_hash over 3 GiB of large files, one core, against the openssl command on one core; both
// read from the page cache (the files were just written and hashed once untimed).
void BM_FileHashVsOpenssl(benchmark::State& state) {
  Scratch scratch;
  const int count = 4;
  const size_t size = size_t{768} << 20;
  const std::vector<std::string> names = write_files(scratch.path, count, size);
  std::string command = "cd '" + scratch.path.string() + "' && openssl dgst -sha256";
  for (const std::string& name : names) command += " " + name;
  command += " > /dev/null";
  for (const std::string& name : names) file_hash(scratch.path, name);
  double ours = 0;
  double openssl = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) benchmark::DoNotOptimize(file_hash(scratch.path, name));
    ours += seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    openssl += seconds_since(start);
  }
  const double bytes = double(count) * double(size) * double(state.iterations());
  state.counters["ours_GBps"] = bytes / ours / 1e9;
  state.counters["openssl_GBps"] = bytes / openssl / 1e9;
  state.counters["ratio"] = openssl / ours;
}
BENCHMARK(BM_FileHashVsOpenssl)->Iterations(3)->Unit(benchmark::kSecond);

// The inventory of 50,000 files in 100 folders: RAW+JPEG pairs and lone JPEGs.
void BM_Inventory(benchmark::State& state) {
  Scratch scratch;
  const int folders = 100;
  const int per_folder = static_cast<int>(state.range(0)) / folders;
  for (int f = 0; f < folders; ++f) {
    const fs::path folder = scratch.path / ("Shoot " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < per_folder; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.%s", i / 2 + (i % 4 == 3 ? 5000 : 0),
                    i % 2 ? "JPG" : "CR2");
      std::ofstream(folder / name) << "x";
    }
  }
  size_t records = 0;
  for (auto _ : state) {
    records = vantrel::inventory(scratch.path).size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["photos"] = double(records);
  state.counters["files_per_second"] = benchmark::Counter(
      double(state.range(0)) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Inventory)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace companion
