// A copy plan's execution against `cp` of the same files on the same disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "companion/catalog/store.h"
#include "companion/organize/organizer.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 200 files of 25 MB of incompressible data, reviewed as sharp, copied by one plan per
// iteration (execution only: the dry run is untimed) and by one `cp` of the same files. Each
// iteration's output is deleted untimed, and `sync` runs before each timed copy, so both write
// to the same disk from the same page-cache state; cp's time includes a final `sync`.
void BM_CopyPlanVsCp(benchmark::State& state) {
  testing_support::TempFolder scratch;
  const int count = 200;
  const size_t size = size_t{25} << 20;
  const fs::path library = scratch / "Photos";
  fs::create_directories(library);
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(7);
  for (auto& byte : block) byte = static_cast<char>(random());
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.jpg", i);
    std::ofstream out(library / name, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) {
      block[(written / block.size() + size_t(i)) % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  Store store(scratch / "workspace");
  store.add_folder(library);
  const std::vector<PhotoRow> photos = store.photos();
  for (const PhotoRow& row : photos) {
    store.update(row.id, {{"status", "complete"}, {"result", {{"focus", "sharp"}}}});
  }
  Organizer organizer(store, Env::system());
  double ours = 0;
  double cp = 0;
  for (auto _ : state) {
    const fs::path plan_out = scratch / "plan-out";
    const fs::path cp_out = scratch / "cp-out";
    const OrderedJson plan = organizer.plan(store.photos(), "COPY", plan_out.string());
    if (std::system("sync") != 0) state.SkipWithError("sync failed");
    auto start = std::chrono::steady_clock::now();
    const OrderedJson outcome =
        organizer.execute(plan["id"].get<std::string>(), plan["digest"].get<std::string>(), "COPY");
    ours += seconds_since(start);
    if (outcome["status"] != "complete") state.SkipWithError("the copy plan failed");
    fs::create_directories(cp_out);
    if (std::system("sync") != 0) state.SkipWithError("sync failed");
    start = std::chrono::steady_clock::now();
    // The plan forces every copy to disk before naming it, so cp is timed with a sync after it.
    const std::string command =
        "cp '" + library.string() + "'/*.jpg '" + cp_out.string() + "' && sync";
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    cp += seconds_since(start);
    fs::remove_all(plan_out);
    fs::remove_all(cp_out);
  }
  const double bytes = double(count) * double(size) * double(state.iterations());
  state.counters["plan_GBps"] = bytes / ours / 1e9;
  state.counters["cp_GBps"] = bytes / cp / 1e9;
  state.counters["plan_time_over_cp"] = ours / cp;
}
BENCHMARK(BM_CopyPlanVsCp)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace companion
