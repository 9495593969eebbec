// The review worker pool with a stand-in for the per-photo review, against a real catalog file
// and the real local review service (for the account checks of resume).
#include "companion/review/reviewer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "companion/catalog/queue.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_env.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using std::chrono::steady_clock;
using testing_support::column_of;
using testing_support::eventually;
using testing_support::ManualEnv;
using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::ServiceProcess;
using testing_support::TempFolder;

// Checks how a Reviewer starts, shares out queued photos, reacts to failures and stops, with a
// work function in place of the real review. resume checks the account and the queued photos'
// terms, then workers claim photos oldest first and hand each to work; what work throws decides
// the photo's state, the event logged and whether the queue goes on. Work runs on pool threads, so
// tests wait for a state, event or flag before reading results. Photos are planted in the catalog
// beforehand, and their columns and events are read back.
std::vector<std::string> event_kinds(Store& store) {
  std::vector<std::string> kinds;
  // recent_events returns the newest first; inserting at the front turns that round, so back() is
  // the latest event.
  for (const auto& event : store.recent_events()) kinds.insert(kinds.begin(), event["kind"]);
  return kinds;
}

TEST(PoolSetting, ReadsTheEnvironmentAndClamps) {
  struct Case {
    // A given value takes the place of the environment but is clamped the same way: 5 with a high
    // of 4 gives 4 whatever the variable holds, and 0 gives 1.
    std::optional<int> given;
    const char* value;  // nullptr: unset
    int low, high, expected;
  };
  // Text that is not a whole number, such as fast, 3.5 or an empty value, falls back to the
  // default of 2. Whole numbers are clamped instead, so 64 gives 32 and -5 gives 1; one too long
  // for an integer still counts as too high and gives 32, not 2. Blanks around the digits are
  // ignored.
  const Case cases[] = {
      {std::nullopt, nullptr, 1, 32, 2},
      {std::nullopt, "64", 1, 32, 32},
      {std::nullopt, "0", 1, 32, 1},
      {std::nullopt, "-5", 1, 32, 1},
      {std::nullopt, "fast", 1, 32, 2},
      {std::nullopt, " 7\t", 1, 32, 7},
      {std::nullopt, "3.5", 1, 32, 2},
      {std::nullopt, "", 1, 32, 2},
      {std::nullopt, "99999999999999999999", 1, 32, 32},
      {std::nullopt, "9", 1, 4, 4},
      {5, "1", 1, 4, 4},
      {0, nullptr, 1, 32, 1},
  };
  ManualEnv env;
  for (const Case& c : cases) {
    env.set("OMBRIEL_TEST_POOL_SETTING",
            c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(pool_setting(c.given, {"OMBRIEL_TEST_POOL_SETTING", 2, c.low, c.high}, env),
              c.expected)
        << (c.value ? c.value : "unset");
  }
}

// A paired client, a catalog with one library and a pool running `work`.
class Workers : public testing::Test {
 protected:
  Workers() : store(temp.path()), cloud(service.origin()) { plant_library(store, "lib"); }

  void connect() {
    Json pairing = cloud.pair();
    ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
    ASSERT_EQ(cloud.finish_pair(pairing["pair_id"], pairing["device_code"])["pending"], false);
  }

  // Plants a photo partway through its review: the first stage is answered and locate comes next.
  // The updated text sets its place in the queue.
  void queue(const std::string& id, const std::string& updated) {
    plant_photo(store, id, "lib",
                {{"status", "queued"},
                 {"updated", updated},
                 {"operation_id", "0123456789abcdef0123456789abcdef"},
                 {"stage", "locate"},
                 {"stage_responses", Json{{"first", {{"result", {{"focus", "sharp"}}}}}}}});
  }

  ServiceProcess service;
  TempFolder temp;
  Store store;
  Cloud cloud;
};

TEST_F(Workers, StartsStoppedAndRefusesToResumeWithoutAnAccount) {
  Reviewer reviewer(
      store, cloud,
      {.workers = 3, .prep_workers = 9, .work = [](ReviewPool&, const PhotoRow&, int) {}});
  // prep_workers was given as 9 but is capped at 4. The text comparison also fixes the order of
  // the keys.
  EXPECT_EQ(reviewer.state().dump(),
            R"({"running":false,"current":null,"active":[],"workers":3,"prep_workers":4,)"
            R"("error":""})");
  try {
    reviewer.resume();
    FAIL() << "resumed without an account";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status, 401);
    EXPECT_STREQ(error.what(), "Connect your account before starting a review.");
  }
  EXPECT_FALSE(reviewer.state()["running"]);
}

TEST_F(Workers, ResumeRefusesFrozenTermsTheServiceNoLongerHonours) {
  connect();
  // The service stops offering turbo: a photo queued at turbo prices cannot resume.
  service.inject({{"path", "/api/companion/account"},
                  {"merge", {{"processing_modes", {{"turbo", nullptr}}}}}});
  // These are the terms the photo was queued at. resume compares them with what the account offers
  // now and leaves the photo queued when they no longer match.
  plant_photo(store, "old-turbo", "lib",
              {{"status", "queued"},
               {"processing_mode", "turbo"},
               {"credit_quote_units", 4},
               {"pricing_version", 2}});
  Reviewer reviewer(
      store, cloud,
      {.workers = 1, .prep_workers = 1, .work = [](ReviewPool&, const PhotoRow&, int) {}});
  EXPECT_THROW(reviewer.resume(), ValidationError);
  EXPECT_FALSE(reviewer.state()["running"]);
  EXPECT_EQ(column_of(store, "old-turbo", "status"), "queued");
}

TEST_F(Workers, DrainsTheQueueOldestFirstThenStopsByItself) {
  connect();
  queue("b", "2024-01-01T00:00:02+00:00");
  queue("a", "2024-01-01T00:00:01+00:00");
  queue("c", "2024-01-01T00:00:03+00:00");
  std::mutex mutex;
  std::vector<std::string> seen;
  Reviewer reviewer(store, cloud,
                    {.workers = 3,
                     .prep_workers = 1,
                     .work = [&](ReviewPool& pool, const PhotoRow& row, int worker) {
                       {
                         std::scoped_lock hold(mutex);
                         seen.push_back(row.id);
                       }
                       EXPECT_EQ(row.status, PhotoStatus::kWorking);
                       pool.set_current(worker, {{"id", row.id}, {"stage", "assess"}});
                       pool.store.update(row.id, {{"status", "complete"}});
                     }});
  reviewer.resume();
  ASSERT_TRUE(eventually([&] { return !reviewer.state()["running"]; }));
  EXPECT_EQ(seen.size(), 3u);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(column_of(store, id, "status"), "complete");
  EXPECT_TRUE(reviewer.state()["current"].is_null());
  EXPECT_EQ(reviewer.state()["error"], "");
  // With one worker the claim order is the queue order.
  Reviewer single(
      store, cloud,
      {.workers = 1, .prep_workers = 1, .work = [&](ReviewPool& pool, const PhotoRow& row, int) {
         std::scoped_lock hold(mutex);
         seen.push_back(row.id);
         pool.store.update(row.id, {{"status", "complete"}});
       }});
  // Both pools read the same catalog, so the first is closed before more photos are queued;
  // otherwise the order seen could come from either.
  reviewer.close();
  seen.clear();
  // e is planted before d, so only the updated times can produce the expected order.
  queue("e", "2024-01-01T00:00:05+00:00");
  queue("d", "2024-01-01T00:00:04+00:00");
  single.resume();
  ASSERT_TRUE(eventually([&] { return !single.state()["running"]; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "e"}));
}

// The service stops offering turbo while photos queued at turbo prices wait: those it never
// answered are set aside for a new quote instead of failing, whether the companion's own check
// or the service refuses the price.
TEST_F(Workers, APriceChangeSetsAsideThePhotosNotYetSent) {
  connect();
  // The two sources of a price refusal: the companion's own comparison of saved terms with the
  // account, and a 409 pricing_changed from the service. Both must end the same way.
  const std::function<void(ReviewPool&, const PhotoRow&)> refusals[] = {
      [](ReviewPool& pool, const PhotoRow& row) {
        require_available(pool.cloud.account(), saved_terms(row), true);
      },
      [](ReviewPool&, const PhotoRow&) {
        throw CloudError(
            "These review terms are no longer offered. Refresh the review choices.",
            {.status = 409, .code = "pricing_changed", .new_operation_required = true});
      },
  };
  for (const auto& refuse : refusals) {
    TempFolder folder;
    Store catalog(folder.path());
    plant_library(catalog, "lib");
    const Json turbo = {{"status", "queued"},
                        {"operation_id", "0123456789abcdef0123456789abcdef"},
                        {"processing_mode", "turbo"},
                        {"credit_quote_units", 4},
                        {"pricing_version", 2}};
    auto plant = [&](const char* id, const char* updated, Json columns) {
      columns["updated"] = updated;
      plant_photo(catalog, id, "lib", columns);
    };
    plant("unsent-1", "2024-01-01T00:00:01+00:00", turbo);
    plant("unsent-2", "2024-01-01T00:00:02+00:00", turbo);
    Json answered = turbo;
    answered["stage"] = "locate";
    answered["stage_responses"] = {{"first", {{"result", {{"focus", "sharp"}}}}}};
    plant("answered", "2024-01-01T00:00:03+00:00", answered);
    Json standard = turbo;
    standard["processing_mode"] = "standard";
    standard["credit_quote_units"] = 2;
    plant("standard", "2024-01-01T00:00:04+00:00", standard);

    Reviewer reviewer(
        catalog, cloud,
        {.workers = 1, .prep_workers = 1, .work = [&](ReviewPool& pool, const PhotoRow& row, int) {
           // Injected from inside work because resume has its own check: withdrawing turbo earlier
           // would make resume refuse, and no photo would be claimed. The limit of 2 matters too,
           // as the next round's resume must find turbo on offer again.
           service.inject({{"path", "/api/companion/account"},
                           {"merge", {{"processing_modes", {{"turbo", nullptr}}}}},
                           {"times", 2}});
           refuse(pool, row);
         }});
    reviewer.resume();
    ASSERT_TRUE(eventually([&] { return !reviewer.state()["running"]; }));
    // The count covers the whole queue: unsent-1 was claimed and refused, unsent-2 was still
    // waiting, and both are set aside, which gives 2.
    EXPECT_EQ(reviewer.state()["error"],
              "The service's review prices changed. 2 photos that were not sent yet were set "
              "aside: get a new quote to review them at the current prices.");
    for (const char* id : {"unsent-1", "unsent-2"}) {
      EXPECT_EQ(column_of(catalog, id, "status"), "paused") << id;
      EXPECT_TRUE(column_of(catalog, id, "operation_id").is_null()) << id;
    }
    // Paid for already, or still offered: left in the queue on their frozen terms.
    EXPECT_EQ(column_of(catalog, "answered", "status"), "queued");
    EXPECT_EQ(column_of(catalog, "standard", "status"), "queued");
    EXPECT_EQ(event_kinds(catalog).back(), "review_prices_changed");
    reviewer.close();
  }
}

TEST_F(Workers, TurnsEachFailureIntoAPhotoStateAnEventAndAQueueDecision) {
  connect();
  const CloudError expired("This review expired.", {.status = 502,
                                                    .code = "new_operation_required",
                                                    .new_operation_required = true,
                                                    .continue_queue = true});
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* status;  // of the photo afterwards
    // An exception with empty text is saved under its type name, so runtime_error("") gives
    // "runtime_error".
    const char* error;   // saved on the photo and, unless isolated, on the queue
    const char* event;   // last event
    bool running;        // queue afterwards
    bool operation_cleared;
  };
  // The kind of exception decides the photo's state and the queue's separately. A ValidationError
  // or an unexpected exception ends the photo in error and the queue goes on. A retryable
  // CloudError returns the photo to queued but pauses the queue. The other CloudErrors here put
  // the photo in error and pause as well, unless continue_queue is set. new_operation_required
  // also clears the saved operation.
  const Case cases[] = {
      {"photo changed",
       [] {
         throw ValidationError(
             "This photo changed since it was added. Rescan the folder before reviewing or "
             "organizing it.");
       },
       "error",
       "This photo changed since it was added. Rescan the folder before reviewing or "
       "organizing it.",
       "review_error", true, false},
      {"retryable",
       [] {
         throw CloudError("The service is busy.",
                          {.status = 503, .code = "busy", .retryable = true});
       },
       "queued", "The service is busy.", "review_retry_paused", false, false},
      {"refused", [] { throw CloudError("Not allowed.", {.status = 409, .code = "conflict"}); },
       "error", "Not allowed.", "review_error", false, false},
      {"expired, no queue hint",
       [] {
         throw CloudError(
             "Gone.",
             {.status = 409, .code = "new_operation_required", .new_operation_required = true});
       },
       "error", "Gone.", "review_attempt_expired", false, true},
      {"unexpected", [] { throw std::runtime_error(""); }, "error", "runtime_error", "review_error",
       true, false},
      {"isolated", [&] { throw expired; }, "error", "This review expired.",
       "review_attempt_expired", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Store catalog(folder.path());
    plant_library(catalog, "lib");
    plant_photo(catalog, "p", "lib",
                {{"status", "queued"},
                 {"operation_id", "0123456789abcdef0123456789abcdef"},
                 {"stage", "locate"},
                 {"continuation", "receipt"},
                 {"first_result", Json{{"focus", "sharp"}}},
                 {"stage_responses", Json{{"first", {{"result", {{"focus", "sharp"}}}}},
                                          {"locate", {{"next_stage", nullptr}}}}}});
    Reviewer reviewer(catalog, cloud,
                      {.workers = 1,
                       .prep_workers = 1,
                       .work = [&](ReviewPool&, const PhotoRow&, int) { c.fail(); }});
    reviewer.resume();
    // The checks below rely on the event being logged after the photo is saved. The size test
    // comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(eventually(
        [&] { return event_kinds(catalog).size() > 0 && event_kinds(catalog).back() == c.event; }));
    EXPECT_EQ(column_of(catalog, "p", "status"), c.status);
    EXPECT_EQ(column_of(catalog, "p", "error"), c.error);
    // Only a stop is checked. The catalog holds a single photo, so a queue that is allowed to go
    // on soon runs dry and stops as well, and running true could not be observed reliably.
    if (!c.running) {
      EXPECT_TRUE(eventually([&] { return !reviewer.state()["running"]; }, 1));
    }
    reviewer.pause();
    bool isolated = std::string(c.name) == "isolated";
    // An isolated failure is kept on the photo alone; in the other cases the queue shows the error
    // too, even when it goes on. The pause above must not wipe it.
    EXPECT_EQ(reviewer.state()["error"], isolated ? "" : c.error);
    EXPECT_EQ(column_of(catalog, "p", "operation_id").is_null(), c.operation_cleared);
    // Clearing the operation sends the photo back to its first stage with no continuation or
    // replies, but the earlier first_result stays.
    if (c.operation_cleared) {
      EXPECT_EQ(column_of(catalog, "p", "stage"), "first");
      EXPECT_EQ(column_of(catalog, "p", "continuation"), nullptr);
      EXPECT_EQ(column_of(catalog, "p", "stage_responses"), "{}");
      EXPECT_EQ(column_of(catalog, "p", "first_result"), R"({"focus":"sharp"})");
      // The event keeps what the photo lost: the old operation id and the result of each saved
      // stage. The first reply becomes {"focus":"sharp"}, while locate was saved with no result
      // and becomes null.
      OrderedJson expired_event = catalog.recent_events()[0]["detail"];
      EXPECT_EQ(expired_event["operation_id"], "0123456789abcdef0123456789abcdef");
      EXPECT_EQ(expired_event["stage_results"].dump(),
                R"({"first":{"focus":"sharp"},"locate":null})");
    }
  }
}

TEST_F(Workers, ThreeIsolatedFailuresInARowPauseTheQueue) {
  connect();
  // The id's letter ends the time, as in 00:00:0a. That is no real second, but the values sort as
  // text, so a is claimed first and d last.
  for (const char* id : {"a", "b", "c", "d"}) queue(id, std::string("2024-01-01T00:00:0") + id[0]);
  std::atomic<int> calls = 0;
  Reviewer reviewer(
      store, cloud,
      {.workers = 1, .prep_workers = 1, .work = [&](ReviewPool&, const PhotoRow&, int) {
         ++calls;
         throw CloudError("This review expired.", {.status = 502,
                                                   .code = "new_operation_required",
                                                   .new_operation_required = true,
                                                   .continue_queue = true});
       }});
  reviewer.resume();
  ASSERT_TRUE(eventually([&] { return !reviewer.state()["running"]; }));
  // a, b and c fail one after another and the third failure pauses the queue, so d is not handed
  // to work.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(reviewer.state()["error"], "This review expired.");
  EXPECT_EQ(column_of(store, "d", "status"), "queued");
  // Resume starts the count afresh: the last photo fails alone and the queue drains.
  reviewer.resume();
  ASSERT_TRUE(eventually([&] { return column_of(store, "d", "status") == "error"; }));
  // One failure after the resume is below the limit of three, so nothing is put on the queue, and
  // the earlier error is gone as well.
  EXPECT_EQ(reviewer.state()["error"], "");
}

TEST_F(Workers, PauseEndsWaitsAndDeniesPreparationSlots) {
  connect();
  queue("p", "2024-01-01T00:00:01+00:00");
  std::atomic<bool> waited_out = true, denied = false, prepared = false;
  std::atomic<double> paused_after = 0;
  Flag in_wait;
  Reviewer reviewer(
      store, cloud,
      {.workers = 1, .prep_workers = 1, .work = [&](ReviewPool& pool, const PhotoRow& row, int) {
         // A held slot shows as evidence in preparation, which background work gives way to.
         prepared = pool.preparing([&pool] { return pool.preparing_evidence(); });
         in_wait.set();
         auto start = steady_clock::now();
         // Returns true only if the full 30 seconds pass; pause makes it return false early.
         waited_out = pool.wait_for_retry(30);
         paused_after = std::chrono::duration<double>(steady_clock::now() - start).count();
         try {
           pool.preparing([] { return true; });
         } catch (const ReviewInterrupted&) {
           denied = true;
         }
         // Pause and cancel both end the wait, and this is how work tells them apart: for a pause
         // the claim is released and the photo returns to queued.
         EXPECT_FALSE(pool.cancel_requested());
         release_claim(pool.store, row.id);
       }});
  reviewer.resume();
  ASSERT_TRUE(in_wait.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(reviewer.preparing_evidence());
  // in_wait is set just before the wait begins, so this gives the worker time to be really inside
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reviewer.pause();
  ASSERT_TRUE(eventually([&] { return column_of(store, "p", "status") == "queued"; }));
  EXPECT_TRUE(prepared);
  EXPECT_FALSE(waited_out);
  EXPECT_TRUE(denied);
  EXPECT_LT(paused_after, 1.0);
  EXPECT_TRUE(eventually([&] { return reviewer.state()["current"].is_null(); }));
}

TEST_F(Workers, CloseLeavesABusyWorkerBehindWithinTwoSeconds) {
  connect();
  queue("p", "2024-01-01T00:00:01+00:00");
  // These live outside the block because the worker refers to them after the Reviewer has been
  // destroyed.
  Flag busy, finish;
  std::atomic<bool> returned = false;
  steady_clock::time_point start;
  {
    Reviewer reviewer(
        store, cloud,
        {.workers = 2,
         .prep_workers = 1,
         .work = [&](ReviewPool& pool, const PhotoRow& row, int worker) {
           pool.set_current(worker, {{"id", row.id}});
           busy.set();
           finish.wait_for(std::chrono::seconds(30));  // a service call that takes its time
           returned = true;
         }});
    reviewer.resume();
    ASSERT_TRUE(busy.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(reviewer.current()["id"], "p");
    start = steady_clock::now();
    // The false result says that a worker was still busy when close gave up waiting; 2.5 allows
    // the two seconds plus some slack.
    EXPECT_FALSE(reviewer.close());
    EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 2.5);
    // Had each of the three closes waited two seconds, the total would be about 6, well over the
    // 3.5 allowed below.
    EXPECT_FALSE(reviewer.close());
  }
  // Closing again, and the destructor's close, do not wait for the worker a second time.
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 3.5);
  // The Reviewer is gone; the worker left behind finishes on the state it shares.
  finish.set();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Neither work nor close moved the photo on, so its claim is still in place.
  EXPECT_EQ(column_of(store, "p", "status"), "working");
}

}  // namespace
}  // namespace companion
