// The photo page of the local API ("/api/photos") over a catalog of 20,000 reviewed photos:
// reading the active rows, the search and the public view of one page, as the route runs them
// (no socket). Reports p50 and p99 over repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/season.h"
#include "companion/api/local_api.h"
#include "companion/app/app.h"
#include "companion/core/clock.h"

namespace companion {
namespace {

constexpr int PHOTOS = 20000;

// A workspace with one library of PHOTOS reviewed photos, built once.
std::shared_ptr<App> app_with_photos() {
  static std::shared_ptr<App> app = [] {
    const auto workspace =
        std::filesystem::temp_directory_path() / ("ombriel-bench-" + std::to_string(::getpid()));
    auto made = App::create(workspace, "http://127.0.0.1:9");
    made->store.connection([&](Connection& db) {
      const std::string library = "0123456789abcdef01234567";
      db.run("INSERT INTO libraries (id, root, name, created) VALUES (?, ?, ?, ?)", library,
             "/photos/season", "season", now());
      for (int i = 0; i < PHOTOS; ++i) {
        const std::string id = season_id(i), path = season_path(i);
        const Json result = season_result(i);
        const Json record = {{"id", id},
                             {"relative_path", path},
                             {"format", "cr3"},
                             {"paired", false},
                             {"source_paths", {path}}};
        db.run(
            "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, "
            "fingerprint, status, result, first_result, created, updated) "
            "VALUES (?, ?, ?, ?, ?, ?, 'complete', ?, ?, ?, ?)",
            id, library, path, record, Json{{path, std::string(64, '0')}}, std::string(64, '0'),
            result, result, now(), now());
      }
    });
    return made;
  }();
  return app;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_PhotoPage(benchmark::State& state, const char* text) {
  LocalApi api(app_with_photos());
  Query query;
  if (*text) query["text"] = {text};
  for (auto _ : state) {
    Reply reply = api.get("/api/photos", query);
    benchmark::DoNotOptimize(reply.body);
  }
}

// Twenty repetitions of five pages each, reported as p50 and p99.
void page_statistics(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->Repetitions(20)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_PhotoPage, no_query, "")->Apply(page_statistics);
BENCHMARK_CAPTURE(BM_PhotoPage, two_words, "bike night")->Apply(page_statistics);

}  // namespace
}  // namespace companion
