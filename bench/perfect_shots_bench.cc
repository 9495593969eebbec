// The Perfect Shot ranking over a library of 5,000 completed photos whose thumbnails are
// cached: the whole ranking, and its parts (the source check and digest, reading the kept
// thumbnail signatures, the grouping); selection and saving are what remains. Computing the
// signatures from the cached thumbnails, which a ranking does only for photos that have none
// kept, is measured on its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "companion/catalog/perfect_shots.h"
#include "companion/catalog/photo_signatures.h"
#include "companion/curation/grouping.h"
#include "companion/curation/perfect_shot_ranking.h"
#include "companion/review/previews.h"
#include "companion/review/thumbnail_signature.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/difference_hash.h"
#include "vantrel/jpeg.h"

namespace companion {
namespace {

constexpr int PHOTOS = 5000;

struct Library {
  testing_support::TempFolder workspace;
  testing_support::TempFolder photos;
  std::unique_ptr<Store> store;
  PreviewLocks locks;
  std::string id;
  std::vector<PhotoRow> unique;
  std::vector<PhotoRow> candidates;  // score 80 or more
  Signatures signatures;
};

// Built once: small real JPEGs in 20 folders, every one reviewed, about a third eligible, and
// their thumbnails made by a first ranking.
Library& library() {
  // Destroyed at exit, which removes its folders.
  static const std::unique_ptr<Library> made = [] {
    auto library = std::make_unique<Library>();
    std::mt19937 random(11);
    for (int i = 0; i < PHOTOS; ++i) {
      testing_support::write_file(
          library->photos / ("Shoot " + std::to_string(i % 20)) /
              ("IMG_" + std::to_string(i) + ".jpg"),
          vantrel::jpeg(testing_support::uniform(48, 32, uint8_t(i % 251), uint8_t(i / 251),
                                                 uint8_t(random()))));
    }
    library->store = std::make_unique<Store>(library->workspace.path());
    library->id = library->store->add_folder(library->photos.path())["id"];
    for (const PhotoRow& row : library->store->photos(library->id)) {
      const int score = 55 + int(random() % 45);
      testing_support::complete_with_quality(*library->store, row.id, score);
    }
    rank(*library->store, library->locks, library->id, 10);
    library->unique = unique_completed(*library->store, library->id);
    for (const PhotoRow& row : library->unique) {
      if (row.result["quality"]["score"] >= 80) {
        library->candidates.push_back(row);
        library->signatures[row.id] = perceptual_signature(*library->store, row);
      }
    }
    return library;
  }();
  return *made;
}

void BM_PerfectShotRank(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(rank(*lib.store, lib.locks, lib.id, 10));
  state.counters["candidates"] = double(lib.candidates.size());
}
BENCHMARK(BM_PerfectShotRank)->Unit(benchmark::kMillisecond);

void BM_PerfectShotSourcesAndDigest(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(ensure_catalog_sources_current(*lib.store, lib.id));
}
BENCHMARK(BM_PerfectShotSourcesAndDigest)->Unit(benchmark::kMillisecond);

void BM_PerfectShotUniqueCaptures(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(unique_completed(*lib.store, lib.id));
}
BENCHMARK(BM_PerfectShotUniqueCaptures)->Unit(benchmark::kMillisecond);

void BM_PerfectShotSignatures(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(kept_signatures(*lib.store, lib.id));
}
BENCHMARK(BM_PerfectShotSignatures)->Unit(benchmark::kMillisecond);

void BM_PerfectShotSignaturesFromThumbnails(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    for (const PhotoRow& row : lib.candidates) {
      benchmark::DoNotOptimize(vantrel::difference_hash(preview(*lib.store, row, false)));
    }
  }
}
BENCHMARK(BM_PerfectShotSignaturesFromThumbnails)->Unit(benchmark::kMillisecond);

void BM_PerfectShotGrouping(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(group_rows(lib.unique, lib.signatures));
}
BENCHMARK(BM_PerfectShotGrouping)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace companion
