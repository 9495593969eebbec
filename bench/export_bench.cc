// Export of a large reviewed library with sidecar copies: wall time per export and the
// process's peak resident memory afterwards (reported as the counter peak_rss_mib).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/process_memory.h"
#include "bench/season.h"
#include "companion/catalog/store.h"
#include "companion/transfer/export.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// `count` small photos, every other one with a real Lightroom sidecar beside it, all reviewed.
class ReviewedLibrary {
 public:
  explicit ReviewedLibrary(int count) : store_(temp_ / "workspace") {
    const fs::path shared = testing_support::fixtures();
    // Without the shared fixtures this stays empty, so no sidecar is written and the export runs
    // over photos alone.
    const std::string sidecar =
        shared.empty() ? std::string() : testing_support::read_file(shared / "xmp/IMG_5910.xmp");
    for (int i = 0; i < count; ++i) {
      const fs::path photo = temp_ / "photos" / season_path(i);
      testing_support::write_file(photo, "photo " + std::to_string(i));
      // Even indices get the sidecar: 0, 2, 4 and so on, 2500 of them for a count of 5000.
      if (i % 2 == 0 && !sidecar.empty()) {
        testing_support::write_file(fs::path(photo).replace_extension(".xmp"), sidecar);
      }
    }
    // The files must be on disk by now, as the rows reviewed below are those the store lists for
    // this folder.
    library_ = store_.add_folder(temp_ / "photos")["id"];
    int i = 0;
    // Here i follows the store's listing order, not the loop that wrote the files.
    for (const PhotoRow& row : store_.photos(library_)) {
      Json result = season_result(i++);
      result["model"] = "bench";
      result["prompt_version"] = "p";
      result["assessed_at"] = "2025-01-01T00:00:00Z";
      store_.update(row.id, {{"result", result},
                             {"first_result", result},
                             {"status", status_name(PhotoStatus::kComplete)}});
    }
  }

  Store& store() { return store_; }
  const std::string& library() const { return library_; }
  fs::path exports() const { return temp_ / "exports"; }

 private:
  // Declared before store_, whose workspace lies inside it: the folder is made first and outlives
  // the store on destruction.
  testing_support::TempFolder temp_;
  Store store_;
  std::string library_;
};

void BM_Export(benchmark::State& state) {
  ReviewedLibrary library(static_cast<int>(state.range(0)));
  // Reset after the library is built, so a higher peak during setup is not reported as the
  // export's.
  bench::reset_peak_memory();
  for (auto _ : state) {
    // Listing the rows is inside the loop, so its time counts as part of the export.
    const std::vector<PhotoRow> photos = library.store().photos(library.library());
    benchmark::DoNotOptimize(
        export_results(library.store(), photos, library.exports().string(), "standard", nullptr));
  }
  // The whole process's peak, with no starting value subtracted.
  state.counters["peak_MB"] = bench::memory_mb("VmHWM:");
}
BENCHMARK(BM_Export)->Arg(5000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace companion
