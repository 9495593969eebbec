// Reviews end to end with the real programs: the companion, the local review service and a
// folder of real photos. Pair, quote, start, and watch every photo reach its verdict; pause,
// cancel, service failures, and a companion killed in the middle of a review.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/catalog/database.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/pairing.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::ServiceProcess;
using testing_support::TempFolder;

constexpr char REVIEW_ROUTE[] = "/api/companion/review";

// A service error body in the service's error contract.
Json service_error(int status, const std::string& code, const std::string& message,
                   const Json& extra = Json::object()) {
  Json detail = {{"code", code}, {"message", message}};
  detail.update(extra);
  return {{"path", REVIEW_ROUTE}, {"status", status}, {"json", {{"detail", detail}}}};
}

class ReviewFlow : public testing::Test {
 protected:
  void SetUp() override {
    const char* shared = std::getenv("OMBRIEL_SHARED");
    if (!shared || !fs::is_directory(fs::path(shared) / "fixtures" / "photos")) {
      GTEST_SKIP() << "OMBRIEL_SHARED does not point at the shared fixtures";
    }
    fs::create_directory(photos());
    for (const char* name : {"hopper.jpg", "astronaut.png", "basketball1.png", "camera.png"}) {
      fs::copy_file(fs::path(shared) / "fixtures" / "photos" / name, photos() / name);
    }
    start_companion();
  }

  fs::path photos() const { return temp / "photos"; }

  // Starts the companion on this test's workspace, which outlives every companion run.
  void start_companion() {
    companion.reset();
    companion = std::make_unique<Companion>(
        std::vector<std::string>{"--service", service.origin()},
        std::map<std::string, std::string>{{"OMBRIEL_DESKTOP_REVIEW_WORKERS", "2"}},
        temp / "workspace");
  }

  Json state() { return companion->get("/api/state").json(); }

  Json post(const std::string& path, const Json& body = Json::object()) {
    auto answer = companion->post(path, body);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return answer.json();
  }

  void pair() { testing_support::pair_companion(*companion, service); }

  // Scans the photo folder, then quotes and starts a review of all its photos.
  Json review_all() {
    library = post("/api/folder", {{"path", photos().string()}})["id"];
    Json quote = post("/api/queue/quote", {{"filter", {{"library", library}}}});
    EXPECT_EQ(quote["photos"], 4);
    EXPECT_EQ(quote["credit_units"], 8);
    return post("/api/queue", {{"quote_id", quote["quote_id"]}});
  }

  int64_t count(const std::string& status) {
    Json counts = state()["counts"];
    return counts.contains(status) ? counts[status].get<int64_t>() : 0;
  }

  // Each photo's status, focus verdict and operation, read from the catalog file.
  std::vector<Json> photo_rows() {
    Connection db(companion->workspace() / "library.sqlite3");
    Statement rows = db.query(
        "SELECT relative_path, status, operation_id, stage, stage_responses, result, error "
        "FROM photos ORDER BY relative_path");
    std::vector<Json> list;
    while (rows.step()) {
      list.push_back({{"path", rows.text("relative_path")},
                      {"status", rows.text("status")},
                      {"operation_id", rows.text("operation_id")},
                      {"stage", rows.text("stage")},
                      {"stage_responses", rows.json("stage_responses")},
                      {"result", rows.json("result")},
                      {"error", rows.text("error")}});
    }
    return list;
  }

  int64_t balance_units() {
    return service.ledger()["accounts"][0]["balance_credit_units"].get<int64_t>();
  }

  ServiceProcess service;
  TempFolder temp;
  std::unique_ptr<Companion> companion;
  std::string library;
};

TEST_F(ReviewFlow, EveryPhotoEndsCompleteWithItsVerdict) {
  pair();
  int64_t before = balance_units();
  EXPECT_EQ(review_all()["message"], "4 photos added to the review queue.");
  ASSERT_TRUE(eventually([&] { return count("complete") == 4; }, 120)) << state().dump();
  EXPECT_TRUE(eventually([&] { return state()["queue"]["running"] == false; }, 5));
  for (const Json& row : photo_rows()) {
    EXPECT_EQ(row["status"], "complete") << row.dump();
    EXPECT_TRUE(row["result"]["focus"].is_string()) << row.dump();
    EXPECT_TRUE(fs::exists(companion->workspace() / "previews")) << row.dump();
  }
  EXPECT_EQ(before - balance_units(), 8);
  EXPECT_EQ(state()["queue"]["error"], "");
}

TEST_F(ReviewFlow, PauseAndCancelWhileTheServiceIsSlow) {
  pair();
  service.inject({{"path", REVIEW_ROUTE}, {"delay", 2}, {"times", 50}});
  review_all();
  ASSERT_TRUE(eventually([&] { return !state()["queue"]["current"].is_null(); }, 60));
  auto rescan = companion->post("/api/folder", {{"path", photos().string()}});
  EXPECT_EQ(rescan.status, 400);
  EXPECT_EQ(rescan.error(), "Pause the review and let the current photo finish before rescanning.");
  Json paused = post("/api/pause");
  EXPECT_EQ(paused["message"], "The current step will finish, then the queue will pause.");
  // The calls in flight finish; nothing new is claimed.
  ASSERT_TRUE(eventually([&] { return count("working") == 0; }, 30)) << state().dump();
  EXPECT_EQ(state()["queue"]["running"], false);
  int64_t waiting = count("queued");
  EXPECT_GT(waiting, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count("queued"), waiting);

  post("/api/resume");
  ASSERT_TRUE(eventually([&] { return !state()["queue"]["current"].is_null(); }, 30));
  Json cancelled = post("/api/cancel");
  EXPECT_EQ(cancelled["message"],
            "Pending photos were removed from the queue. Saved results stay in your library.");
  ASSERT_TRUE(eventually([&] { return count("working") == 0 && count("queued") == 0; }, 30))
      << state().dump();
  EXPECT_GT(count("paused"), 0);
  EXPECT_EQ(count("paused") + count("complete"), 4);
}

TEST_F(ReviewFlow, ARetryableFailureReturnsThePhotoAndPauses) {
  pair();
  const char* busy = "The review service is busy. Try again shortly.";
  Json rule = service_error(503, "busy", busy, {{"retryable", true}});
  rule["times"] = 1000;
  service.inject(rule);
  review_all();
  // Each claimed photo tries five times, then goes back to the queue and the queue pauses.
  ASSERT_TRUE(
      eventually([&] { return state()["queue"]["error"] == busy && count("working") == 0; }, 90))
      << state().dump();
  EXPECT_EQ(state()["queue"]["running"], false);
  EXPECT_EQ(count("queued"), 4);
  int returned = 0;
  for (const Json& row : photo_rows()) returned += row["error"] == busy;
  EXPECT_GE(returned, 1);

  // The service recovers; resuming finishes the queue.
  ASSERT_EQ(testing_support::http_request("POST", service.origin() + "/test/reset").status, 200);
  post("/api/resume");
  ASSERT_TRUE(eventually([&] { return count("complete") == 4; }, 120)) << state().dump();
}

TEST_F(ReviewFlow, ThreeIsolatedFailuresPauseTheQueue) {
  pair();
  Json rule = service_error(502, "new_operation_required", "This review expired. Queue it again.",
                            {{"new_operation_required", true}, {"queue_action", "continue"}});
  rule["times"] = 3;
  service.inject(rule);
  review_all();
  ASSERT_TRUE(eventually([&] { return count("error") == 3 && count("working") == 0; }, 60))
      << state().dump();
  Json queue = state()["queue"];
  EXPECT_EQ(queue["running"], false);
  EXPECT_EQ(queue["error"], "This review expired. Queue it again.");
  for (const Json& row : photo_rows()) {
    if (row["status"] == "error") {
      EXPECT_EQ(row["operation_id"], "") << row.dump();
    }
  }
  // The fourth photo either waits or was finished by the other worker before the pause.
  EXPECT_EQ(count("queued") + count("complete"), 1);
}

TEST_F(ReviewFlow, AKilledCompanionLosesNothingAndPaysNothingTwice) {
  pair();
  int64_t before = balance_units();
  service.inject({{"path", REVIEW_ROUTE}, {"delay", 1.5}, {"times", 6}});
  review_all();
  ASSERT_TRUE(eventually([&] { return count("complete") >= 1 && count("working") >= 1; }, 60))
      << state().dump();
  companion->signal(SIGKILL);
  companion->wait();
  std::vector<Json> killed = photo_rows();
  int in_flight = 0;
  for (const Json& row : killed) {
    EXPECT_TRUE(row["status"] == "complete" || row["status"] == "working" ||
                row["status"] == "queued")
        << row.dump();
    in_flight += row["status"] == "working";
  }

  start_companion();
  for (const Json& row : photo_rows()) EXPECT_NE(row["status"], "working") << row.dump();
  pair();
  post("/api/resume");
  ASSERT_TRUE(eventually([&] { return count("complete") == 4; }, 120)) << state().dump();
  // Every operation was paid exactly once.
  EXPECT_EQ(before - balance_units(), 8);
  // Each photo went on from the stages it had saved, with the same operation and replies, and
  // the only stages asked for again are those in flight when the companion died.
  std::vector<Json> finished = photo_rows();
  size_t answered = 0;
  for (size_t i = 0; i < finished.size(); ++i) {
    EXPECT_EQ(finished[i]["operation_id"], killed[i]["operation_id"]) << finished[i].dump();
    for (const auto& [stage, reply] : killed[i]["stage_responses"].items()) {
      EXPECT_EQ(finished[i]["stage_responses"][stage], reply) << stage;
    }
    answered += finished[i]["stage_responses"].size();
  }
  EXPECT_LE(service.calls("POST " + std::string(REVIEW_ROUTE)), int(answered) + in_flight);
}

}  // namespace
}  // namespace companion
