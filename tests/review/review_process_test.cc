// The per-photo review on the real review workers, a real catalog, real photo files and the
// real local review service.
#include "companion/review/review_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "companion/catalog/queue.h"
#include "companion/review/previews.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/eventually.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::column_of;
using testing_support::eventually;
using testing_support::ServiceProcess;
using testing_support::TempFolder;

// Runs the real per-photo review on one photo, from the claim to the saved result. SetUp scans the
// photo, pairs the client and queues the photo; nothing is reviewed until a test calls resume.
// Some tests first disturb the photo file, the service's reply or the photo's status, then wait
// for the catalog to settle and read its columns back. Calls counted under this key tell a photo
// that was never sent from one that was.
constexpr char REVIEW_CALL[] = "POST /api/companion/review";

// One real photo scanned, queued at standard terms, and a paired client; the workers start on
// demand.
class Process : public testing::Test {
 protected:
  // Order matters here: the catalog must hold the photo before it can be queued, and enqueue takes
  // the snapshot queue_plan made for the same photo and terms. The terms have to be ones the
  // service offers, because resume checks them again.
  void SetUp() override {
    const char* shared = std::getenv("OMBRIEL_SHARED");
    if (!shared || !fs::is_directory(fs::path(shared) / "fixtures" / "photos")) {
      GTEST_SKIP() << "OMBRIEL_SHARED does not point at the shared fixtures";
    }
    fs::create_directory(temp / "photos");
    fs::copy_file(fs::path(shared) / "fixtures" / "photos" / "hopper.jpg",
                  temp / "photos" / "hopper.jpg");
    store = std::make_unique<Store>(temp / "workspace");
    std::string library = store->add_folder(temp / "photos")["id"];
    photo = store->photos(library).at(0);
    cloud = std::make_unique<Cloud>(service.origin());
    Json pairing = cloud->pair();
    ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
    cloud->finish_pair(pairing["pair_id"], pairing["device_code"]);
    PricingTerms terms{"standard", 2, 2};
    std::string snapshot = queue_plan(*store, {photo}, terms)["snapshot"];
    enqueue(*store, {photo}, terms, snapshot);
    // No work function is given, so the real review runs. The reviewer keeps using the store and
    // cloud handed to it, which is why it is declared after both and destroyed before them.
    reviewer = std::make_unique<Reviewer>(*store, *cloud,
                                          ReviewerOptions{.workers = 1, .prep_workers = 1});
  }

  // Strings come back as they are and other values as JSON text, so a column without a value reads
  // "null".
  std::string column(const std::string& name) {
    Json value = column_of(*store, photo.id, name);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  ServiceProcess service;
  TempFolder temp;
  std::unique_ptr<Store> store;
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<Reviewer> reviewer;
  PhotoRow photo;
};

TEST_F(Process, ReviewsAPhotoAndKeepsItsPreviews) {
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return column("status") == "complete"; })) << column("error");
  PhotoRow done = store->photo(photo.id);
  EXPECT_TRUE(done.result["focus"].is_string());
  EXPECT_TRUE(done.first_result["focus"].is_string());
  EXPECT_TRUE(done.stage_responses.contains("first"));
  EXPECT_FALSE(done.continuation.has_value());
  EXPECT_EQ(done.error, "");
  for (const char* folder : {"thumbnails", "previews"}) {
    EXPECT_GT(fs::file_size(store->root() / folder / (photo.id + ".jpg")), 0u) << folder;
  }
  // The event follows the photo's final save in a catalog use of its own.
  EXPECT_TRUE(eventually([&] { return store->recent_events()[0]["kind"] == "review_complete"; }));
}

TEST_F(Process, ImagesPreparedBeforeTheReviewAreKept) {
  const std::string thumbnail = preview(*store, photo, false);
  const std::string large = preview(*store, photo, true);
  // Compares inodes because a file written anew and moved into place would get a different one
  // even with identical bytes.
  auto inode = [&](const char* folder) {
    struct stat info {};
    EXPECT_EQ(::stat((store->root() / folder / (photo.id + ".jpg")).c_str(), &info), 0) << folder;
    return info.st_ino;
  };
  const auto thumbnail_inode = inode("thumbnails");
  const auto preview_inode = inode("previews");
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return column("status") == "complete"; })) << column("error");
  EXPECT_EQ(inode("thumbnails"), thumbnail_inode);
  EXPECT_EQ(inode("previews"), preview_inode);
  EXPECT_EQ(preview(*store, photo, false), thumbnail);
  EXPECT_EQ(preview(*store, photo, true), large);
}

TEST_F(Process, AChangedPhotoIsNeverSent) {
  // The temporary stream closes at the end of this statement, so the longer file is on disk before
  // the workers start.
  std::ofstream(temp / "photos" / "hopper.jpg", std::ios::app) << "changed";
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return column("status") == "error"; }));
  EXPECT_EQ(column("error"),
            "This photo changed since it was added. Rescan the folder before reviewing or "
            "organizing it.");
  EXPECT_EQ(service.calls(REVIEW_CALL), 0);
}

TEST_F(Process, AReplyOutOfStepIsNotSaved) {
  service.inject({{"path", "/api/companion/review"},
                  {"merge", {{"next_stage", "assess"}, {"continuation", "receipt"}}}});
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return column("status") == "error"; }));
  EXPECT_EQ(column("error"), "The service returned an unexpected next review step.");
  // The reply is checked before anything of it is saved, so the photo stays at its first stage
  // with no responses.
  EXPECT_EQ(column("stage"), "first");
  EXPECT_EQ(column("stage_responses"), "{}");
  EXPECT_EQ(column("first_result"), "null");
}

TEST_F(Process, APhotoTakenOutOfReviewMeanwhileGetsNothingSaved) {
  // While the service takes its time, the photo leaves `working` (as a rescan that found it
  // changed would put it back to `ready`); the late reply must not land on it.
  service.inject({{"path", "/api/companion/review"}, {"delay", 1.5}});
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return service.calls(REVIEW_CALL) == 1; }));
  // The third argument makes the update apply only while the photo is still working; success shows
  // that the change landed before the delayed reply.
  ASSERT_TRUE(store->update(photo.id, {{"status", "ready"}}, PhotoStatus::kWorking));
  ASSERT_TRUE(eventually([&] { return reviewer->current().is_null(); }, 10));
  EXPECT_EQ(column("status"), "ready");
  EXPECT_EQ(column("result"), "null");
  EXPECT_EQ(column("stage_responses"), "{}");
  EXPECT_EQ(column("error"), "");
  EXPECT_NE(store->recent_events()[0]["kind"], "review_complete");
}

TEST_F(Process, PauseAndCancelEndAWaitBetweenAttempts) {
  struct Case {
    const char* action;
    const char* status;
  };
  for (const Case& c : {Case{"pause", "queued"}, Case{"cancel", "paused"}}) {
    SCOPED_TRACE(c.action);
    // Asks for a 5 second wait before the next attempt. The rule must cover a single call, since
    // the last resume has to succeed.
    service.inject(
        {{"path", "/api/companion/review"},
         {"status", 503},
         {"json",
          {{"detail",
            {{"code", "busy"}, {"message", "Busy."}, {"retryable", true}, {"retry_after", 5}}}}}});
    int calls = service.calls(REVIEW_CALL);
    reviewer->resume();
    ASSERT_TRUE(eventually([&] { return service.calls(REVIEW_CALL) == calls + 1; }));
    // Gives the worker time to receive the 503 and enter its wait, so that pause or cancel
    // interrupts the wait and not the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto asked = std::chrono::steady_clock::now();
    if (std::string(c.action) == "pause") {
      reviewer->pause();
    } else {
      reviewer->cancel();
    }
    ASSERT_TRUE(eventually([&] { return column("status") == c.status; }, 5));
    // Ending within 1 second, far below the 5 asked for, shows the wait was cut short; the call
    // count checked below shows no further attempt was made.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1);
    EXPECT_EQ(column("error"), "");
    EXPECT_EQ(service.calls(REVIEW_CALL), calls + 1);
    if (std::string(c.status) == "paused") {
      // Cancel took the photo out of the queue, so it is put back for the final resume.
      store->update(photo.id, {{"status", "queued"}});
    }
  }
  reviewer->resume();
  ASSERT_TRUE(eventually([&] { return column("status") == "complete"; })) << column("error");
}

}  // namespace
}  // namespace companion
