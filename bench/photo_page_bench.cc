// The photo page of the local API ("/api/photos") over a catalog of 20,000 reviewed photos:
// reading the active rows, the search and the public view of one page, as the route runs them
// (no socket). Reports p50 and p99 over repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "companion/app.h"
#include "companion/clock.h"

namespace companion {
namespace {

constexpr int PHOTOS = 20000;

// A workspace with one library of PHOTOS reviewed photos, built once.
App& app_with_photos() {
  static std::shared_ptr<App> app = [] {
    const auto workspace =
        std::filesystem::temp_directory_path() / ("ombriel-bench-" + std::to_string(::getpid()));
    auto made = App::create(workspace, "http://127.0.0.1:9");
    const char* captions[] = {"Bride and groom under the oak at golden hour",
                              "Cyclist leaning into a wet corner, spray behind the wheel",
                              "Street café at night, neon on the window",
                              "Dog mid-jump catching a frisbee on the beach",
                              "Portrait by the window, soft rim light on the hair"};
    const char* keywords[][3] = {{"wedding", "couple", "Golden Hour"},
                                 {"Bicycle", "race", "rain"},
                                 {"street", "night", "Café"},
                                 {"dog", "beach", "action"},
                                 {"portrait", "Rim-Light", "indoor"}};
    const char* focus[] = {"sharp", "slightly_soft", "missed_focus", "uncertain"};
    made->store.connection([&](Connection& db) {
      const std::string library = "0123456789abcdef01234567";
      db.run("INSERT INTO libraries (id, root, name, created) VALUES (?, ?, ?, ?)", library,
             "/photos/season", "season", now());
      for (int i = 0; i < PHOTOS; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        const std::string path =
            "2024/Shoot " + std::to_string(i / 250) + "/IMG_" + std::to_string(i) + ".CR3";
        const int kind = i % 5;
        const Json result = {
            {"focus", focus[i % 4]},
            {"reason", "The eyes are crisp and the lashes resolve clearly."},
            {"blur_type", i % 3 ? "none" : "motion"},
            {"review_reason", "subject is small in the frame"},
            {"description", captions[kind]},
            {"keywords", {keywords[kind][0], keywords[kind][1], keywords[kind][2]}},
            {"subjects", {{{"label", "person"}, {"reason", "main subject, centre"}}}},
            {"quality", {{"score", 0.5}, {"reason", "strong expression and clean background"}}}};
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
  return *app;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_PhotoPage(benchmark::State& state, const char* text) {
  App& app = app_with_photos();
  Query query;
  if (*text) query["text"] = {text};
  for (auto _ : state) {
    Reply reply = app.api_get("/api/photos", query);
    benchmark::DoNotOptimize(reply.body);
  }
}

BENCHMARK_CAPTURE(BM_PhotoPage, no_query, "")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(20)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_PhotoPage, two_words, "bike night")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(20)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace companion
