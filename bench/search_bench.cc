/*
 * Times text search over generated photo rows held in memory, and the text normalisation on its
 * own. The rows come from the season generator and are built before the timing loop, so the
 * figures cover the search and not the set-up.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/season.h"
#include "companion/search/search.h"

namespace companion {
namespace {

std::vector<PhotoRow> library(int count) {
  std::vector<PhotoRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    PhotoRow row;
    row.id = season_id(i);
    row.relative_path = season_path(i);
    row.result = season_result(i);
    row.effective = effective_of(row.result, Json::object());
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row count comes from the benchmark argument and the query from the capture, so the
// registered cases differ in the query alone.
void BM_SearchRows(benchmark::State& state, const char* query) {
  const auto rows = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = search_rows(rows, {.text = query}, 0, 60);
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
  // Accents, a sharp s, a long dash and an underscore take the input beyond plain ASCII.
  const std::string text = "Street café at night, neon on the window — Straße ÉTÉ 2024_07";
  for (auto _ : state) benchmark::DoNotOptimize(search_normal(text));
}
BENCHMARK(BM_SearchNormal);

}  // namespace
}  // namespace companion
