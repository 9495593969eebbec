#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "companion/search.h"

namespace companion {
namespace {

// A library of reviewed photos with varied captions, keywords and subjects, like a season of
// weddings, rides and street work.
std::vector<PhotoRow> library(int count) {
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
  std::vector<PhotoRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    PhotoRow row;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    row.id = id;
    row.relative_path =
        "2024/Shoot " + std::to_string(i / 250) + "/IMG_" + std::to_string(i) + ".CR3";
    const int kind = i % 5;
    row.result = {{"focus", focus[i % 4]},
                  {"reason", "The eyes are crisp and the lashes resolve clearly."},
                  {"blur_type", i % 3 ? "none" : "motion"},
                  {"review_reason", "subject is small in the frame"},
                  {"subjects", {{{"label", "person"}, {"reason", "main subject, centre"}}}},
                  {"quality", {{"reason", "strong expression and clean background"}}}};
    row.effective = {{"focus", focus[i % 4]},
                     {"description", captions[kind]},
                     {"keywords", {keywords[kind][0], keywords[kind][1], keywords[kind][2]}}};
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_SearchRows(benchmark::State& state, const char* query) {
  const auto rows = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = search_rows(rows, query, "", "", {}, 0, 60);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK_CAPTURE(BM_SearchRows, no_query, "")->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchRows, two_words, "bike night")
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchRows, phrase_and_filter, "\"rim light\" focus:sharp")
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

void BM_SearchNormal(benchmark::State& state) {
  const std::string text = "Street café at night, neon on the window — Straße ÉTÉ 2024_07";
  for (auto _ : state) benchmark::DoNotOptimize(search_normal(text));
}
BENCHMARK(BM_SearchNormal);

}  // namespace
}  // namespace companion
