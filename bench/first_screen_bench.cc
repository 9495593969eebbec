// The grid's first screen after a scan: how long until 30 thumbnails of 24-megapixel JPEGs are
// in the cache, made by the background preparer (one low-priority worker, DCT scaling), against
// the on-demand full decodes it replaced (two at a time, the old decode limit). The scan itself
// is not timed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_photos.h"
#include "companion/review/image_preparation.h"
#include "tests/support/temp_folder.h"
#include "vantrel/decode.h"
#include "vantrel/overview.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

constexpr int SCREEN = 30;

// A photo folder of SCREEN links to the benchmark JPEG, each a photo of its own.
const fs::path& screen_folder() {
  static const testing_support::TempFolder folder;
  static const bool made = [] {
    fs::create_directories(folder / "photos");
    for (int i = 0; i < SCREEN; ++i) {
      fs::create_hard_link(vantrel::benchmark_photos() / "photo.jpg",
                           folder / "photos" / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
    }
    return true;
  }();
  (void)made;
  return folder.path();
}

void BM_FirstScreen(benchmark::State& state, bool prepared) {
  const fs::path photos = screen_folder() / "photos";
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path workspace = screen_folder() / ("workspace" + std::to_string(run++));
    {
      Store store(workspace);
      const std::string library = store.add_folder(photos)["id"];
      PhotoListing listing(store);
      PreviewLocks locks;
      ImagePreparer preparer(store, listing, locks, [] { return false; });
      state.ResumeTiming();
      if (prepared) {
        preparer.prepare_library(library);
        while (preparer.state()["done"].get<int64_t>() < SCREEN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } else {
        const auto rows = listing.rows();
        std::atomic<size_t> next{0};
        auto decode = [&] {
          for (size_t i; (i = next++) < rows->rows.size();) {
            const PhotoRow& row = rows->rows[i].row;
            benchmark::DoNotOptimize(vantrel::make_overview(
                vantrel::load_image(row.root, row.photo.get<vantrel::InventoryRecord>()), 480));
          }
        };
        std::thread other(decode);
        decode();
        other.join();
      }
      state.PauseTiming();
      preparer.stop();
    }
    fs::remove_all(workspace);
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_FirstScreen, prepared_shrink_on_load, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstScreen, on_demand_full_decode_two_at_a_time, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace companion
