// The photo page of the local API ("/api/photos") and the application state ("/api/state") over a
// catalog of 20,000 reviewed photos whose rows are as large as real ones (inventory record with
// file facts, first and current result, the service's stage replies), as the routes run them (no
// socket). Reports p50 and p99 over repetitions, and the page against a plain read of the same
// rows with sqlite3 (every column of every active row as text, in catalog order: what any other
// program pays to read them) as `vs_plain_read`, the two timed in turn.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/season.h"
#include "companion/api/local_api.h"
#include "companion/app/app.h"
#include "companion/core/clock.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

constexpr int PHOTOS = 20000;

// The service's replies for one photo's stages, as a review stores them.
Json stage_replies(const std::string& id, const Json& result) {
  Json regions = Json::array();
  for (int r = 0; r < 3; ++r) {
    regions.push_back({{"box", {120 * r, 80, 120 * r + 300, 400}},
                       {"kind", r == 0 ? "face" : "detail"},
                       {"note", "the subject's eyes and the edge of the jacket against the sky"}});
  }
  return {
      {"first",
       {{"operation_id", id.substr(0, 32)},
        {"stage", "first"},
        {"needs_locate", true},
        {"regions", regions},
        {"result", result},
        {"usage", {{"credits", 2}, {"model", "review-2024-06"}, {"latency_ms", 1840}}}}},
      {"assess", {{"operation_id", id.substr(0, 32)}, {"stage", "assess"}, {"result", result}}}};
}

// A workspace with one library of PHOTOS reviewed photos, built once. The folder is made before
// the app, so at exit the app is gone before the folder is removed.
std::shared_ptr<App> app_with_photos() {
  static const testing_support::TempFolder workspace;
  static std::shared_ptr<App> app = [] {
    auto made = App::create(workspace / "workspace", "http://127.0.0.1:9");
    made->store.connection([&](Connection& db) {
      const std::string library = "0123456789abcdef01234567";
      db.run("INSERT INTO libraries (id, root, name, created) VALUES (?, ?, ?, ?)", library,
             "/photos/season", "season", now());
      for (int i = 0; i < PHOTOS; ++i) {
        const std::string id = season_id(i), path = season_path(i);
        const std::string sidecar = path.substr(0, path.size() - 4) + ".JPG";
        const Json result = season_result(i);
        const Json record = {
            {"id", id},
            {"relative_path", path},
            {"format", "cr3"},
            {"paired", true},
            {"primary", path},
            {"source_paths", {path, sidecar}},
            {"stat_meta",
             {{{"path", path}, {"size", 28411532 + i}, {"mtime_ns", 1718478251000000000 + i}},
              {{"path", sidecar}, {"size", 9411532 + i}, {"mtime_ns", 1718478251000000000 + i}}}},
            {"ingest_status", "ok"}};
        db.run(
            "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, "
            "fingerprint, status, result, first_result, stage_responses, operation_id, created, "
            "updated) VALUES (?, ?, ?, ?, ?, ?, 'complete', ?, ?, ?, ?, ?, ?)",
            id, library, path, record,
            Json{{path, std::string(64, 'a')}, {sidecar, std::string(64, 'b')}},
            std::string(64, '0'), result, result, stage_replies(id, result), id.substr(0, 32),
            now(), now());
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

Query page_query(const char* text) {
  Query query;
  if (*text) query["text"] = {text};
  return query;
}

// The page as the workbench asks for it while nothing changes.
void BM_PhotoPage(benchmark::State& state, const char* text) {
  LocalApi api(app_with_photos());
  const Query query = page_query(text);
  for (auto _ : state) {
    Reply reply = api.get("/api/photos", query);
    benchmark::DoNotOptimize(reply.body);
  }
}

// The first page after a catalog write, as during a review: the rows are read again.
void BM_PhotoPageAfterWrite(benchmark::State& state, const char* text) {
  std::shared_ptr<App> app = app_with_photos();
  LocalApi api(app);
  const Query query = page_query(text);
  int written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app->store.update(season_id(written++ % PHOTOS), {{"error", ""}});
    state.ResumeTiming();
    Reply reply = api.get("/api/photos", query);
    benchmark::DoNotOptimize(reply.body);
  }
}

// Every column of every active row as text, in catalog order, with sqlite3 alone.
void plain_read(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT * FROM photos WHERE active = 1 "
                     "ORDER BY relative_path COLLATE NOCASE, id",
                     -1, &statement, nullptr);
  std::vector<std::string> values;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const auto* text = sqlite3_column_text(statement, c);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  benchmark::DoNotOptimize(values);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

void BM_PlainRead(benchmark::State& state) {
  const std::filesystem::path database = app_with_photos()->store.db_path();
  for (auto _ : state) plain_read(database);
}

// The page and the plain read timed in turn; the counter is the page's time over the read's.
void BM_PhotoPageVsPlainRead(benchmark::State& state, const char* text) {
  std::shared_ptr<App> app = app_with_photos();
  LocalApi api(app);
  const Query query = page_query(text);
  using Clock = std::chrono::steady_clock;
  Clock::duration page{}, plain{};
  for (auto _ : state) {
    const auto start = Clock::now();
    Reply reply = api.get("/api/photos", query);
    benchmark::DoNotOptimize(reply.body);
    const auto middle = Clock::now();
    plain_read(app->store.db_path());
    page += middle - start;
    plain += Clock::now() - middle;
  }
  state.counters["vs_plain_read"] =
      std::chrono::duration<double>(page).count() / std::chrono::duration<double>(plain).count();
}

void BM_State(benchmark::State& state) {
  LocalApi api(app_with_photos());
  for (auto _ : state) {
    Reply reply = api.get("/api/state", {});
    benchmark::DoNotOptimize(reply.body);
  }
}

// The state right after a catalog write: the counts are read again.
void BM_StateAfterWrite(benchmark::State& state) {
  std::shared_ptr<App> app = app_with_photos();
  LocalApi api(app);
  int written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app->store.update(season_id(written++ % PHOTOS), {{"error", ""}});
    state.ResumeTiming();
    Reply reply = api.get("/api/state", {});
    benchmark::DoNotOptimize(reply.body);
  }
}

// Twenty repetitions of `ITERATIONS` calls each, reported as p50 and p99.
template <int ITERATIONS>
void statistics(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)
      ->Iterations(ITERATIONS)
      ->Repetitions(20)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_PhotoPage, no_query, "")->Apply(statistics<5>);
BENCHMARK_CAPTURE(BM_PhotoPage, two_words, "bike night")->Apply(statistics<5>);
BENCHMARK_CAPTURE(BM_PhotoPageAfterWrite, no_query, "")->Apply(statistics<1>);
BENCHMARK_CAPTURE(BM_PhotoPageAfterWrite, two_words, "bike night")->Apply(statistics<1>);
BENCHMARK(BM_PlainRead)->Apply(statistics<1>);
BENCHMARK_CAPTURE(BM_PhotoPageVsPlainRead, no_query, "")->Apply(statistics<1>);
BENCHMARK_CAPTURE(BM_PhotoPageVsPlainRead, two_words, "bike night")->Apply(statistics<1>);
BENCHMARK(BM_State)->Apply(statistics<20>);
BENCHMARK(BM_StateAfterWrite)->Apply(statistics<5>);

}  // namespace
}  // namespace companion
