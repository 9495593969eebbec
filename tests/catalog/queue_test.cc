/*
 * Exercises the review queue against a real Store in a temporary folder. A selection is first
 * priced by queue_plan, whose snapshot is then handed to enqueue, and enqueue refuses to start if
 * the photos no longer match it. Queued photos leave through claim_next, and release_claim,
 * set_aside_unanswered and cancel_pending move them back or pause them. The tests plant rows in a
 * chosen state, run one of these operations and read single columns back, so they pin what each
 * operation writes and what it must leave alone, the revision above all.
 */
#include "companion/catalog/queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::column_of;
using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::TempFolder;

// The fields are the processing mode, the credits for one photo and the pricing version.
const PricingTerms STANDARD{"standard", 2, 2};
const PricingTerms TURBO{"turbo", 4, 2};

// Builds a selection whose rows carry nothing but an id. The status, operation and frozen terms
// that a plan reports must therefore come from the store, not from the rows passed in.
std::vector<PhotoRow> ids(std::initializer_list<const char*> list) {
  std::vector<PhotoRow> rows;
  for (const char* id : list) {
    PhotoRow row;
    row.id = id;
    rows.push_back(row);
  }
  return rows;
}

// Returns the text of the exception that the action throws. An action that returns normally yields
// an empty string, so comparing with an expected message also fails when nothing was thrown.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class Queue : public testing::Test {
 protected:
  // The store is opened on the temporary folder's path, so temp must stay declared before store:
  // members are built in declaration order and destroyed in reverse, which also closes the store
  // before the folder object goes.
  Queue() : store(temp.path()) { plant_library(store, "lib"); }
  TempFolder temp;
  Store store;
};

// One photo is planted for each situation a plan must tell apart, then the same eight are priced
// under different terms.
TEST_F(Queue, PlanCountsEligibleNewAndResumedPhotos) {
  const char* OLD = "0123456789abcdef0123456789abcdef";
  plant_photo(store, "a-ready", "lib");
  plant_photo(store, "b-complete", "lib", {{"status", "complete"}, {"operation_id", OLD}});
  // A paused photo with an operation id and frozen terms is one that resumes. Its own 2 credits
  // count, not the accepted price.
  plant_photo(store, "c-paused", "lib",
              {{"status", "paused"},
               {"operation_id", OLD},
               {"processing_mode", "standard"},
               {"credit_quote_units", 2},
               {"pricing_version", 2}});
  plant_photo(store, "d-error", "lib", {{"status", "error"}});
  plant_photo(store, "e-inactive", "lib", {{"active", 0}});
  for (const char* status : {"queued", "working", "unsupported"}) {
    plant_photo(store, std::string("f-") + status, "lib", {{"status", status}});
  }
  // The order differs from the planting order on purpose.
  auto everything = ids({"c-paused", "a-ready", "b-complete", "d-error", "e-inactive", "f-queued",
                         "f-working", "f-unsupported"});

  struct Case {
    PricingTerms accepted;
    bool missing_quality;
    const char* plan;
  };
  // In the first case a-ready and d-error are new at 4 credits each, 8 in all, and c-paused adds
  // its frozen 2, giving 10. The other five of the eight are skipped. With missing quality,
  // b-complete joins and c-paused loses its frozen price, so four photos at 4 credits make 16.
  const Case cases[] = {
      // The paused photo resumes on its frozen standard terms although turbo was accepted.
      {TURBO, false,
       R"({"photos":3,"new_photos":2,"resumed_photos":1,"credit_units":10,"new_credit_units":8,)"
       R"("resumed_credit_units":2,"modes":{"standard":1,"turbo":2},"skipped":5})"},
      // Missing quality: complete counts too, and every photo is new at the accepted terms.
      {TURBO, true,
       R"({"photos":4,"new_photos":4,"resumed_photos":0,"credit_units":16,"new_credit_units":16,)"
       R"("resumed_credit_units":0,"modes":{"turbo":4},"skipped":4})"},
      {PricingTerms{"standard", 2, 0}, false,
       R"({"photos":3,"new_photos":2,"resumed_photos":1,"credit_units":6,"new_credit_units":4,)"
       R"("resumed_credit_units":2,"modes":{"standard":3},"skipped":5})"},
  };
  for (const Case& c : cases) {
    OrderedJson plan = queue_plan(store, everything, c.accepted, c.missing_quality);
    // OrderedJson keeps insertion order, so this pins the snapshot as the first key of the plan.
    EXPECT_EQ(plan.begin().key(), "snapshot");
    // Only the length is fixed here. The comparison after the loop shows that neither the order of
    // the photos nor the accepted terms change the value.
    EXPECT_EQ(plan["snapshot"].get<std::string>().size(), 64u);
    // With the snapshot removed, the rest can be compared as literal text, key order included.
    plan.erase("snapshot");
    EXPECT_EQ(plan.dump(), c.plan) << c.accepted.processing_mode << " " << c.missing_quality;
  }
  // The snapshot covers every row, whatever the order asked.
  EXPECT_EQ(queue_plan(store, everything, STANDARD)["snapshot"],
            queue_plan(store,
                       ids({"f-working", "a-ready", "b-complete", "c-paused", "d-error",
                            "e-inactive", "f-queued", "f-unsupported"}),
                       TURBO)["snapshot"]);
}

// Terms are checked both as offered by the caller and as frozen on a paused photo.
TEST_F(Queue, RefusesUnsupportedTermsAndUnknownPhotos) {
  plant_photo(store, "a", "lib");
  // The mode and price match the turbo terms, but the frozen pricing version is 1.
  plant_photo(store, "frozen-bad", "lib",
              {{"status", "paused"},
               {"operation_id", "0123456789abcdef0123456789abcdef"},
               {"processing_mode", "turbo"},
               {"credit_quote_units", 4},
               {"pricing_version", 1}});
  // Turbo costs 4 credits, so a quote of 3 does not match its mode.
  EXPECT_EQ(message_of([&] {
              queue_plan(store, ids({"a"}), {"turbo", 3, 2});
            }),
            "Choose a supported review speed and credit price.");
  EXPECT_EQ(message_of([&] {
              enqueue(store, ids({"a"}), {"standard", 2, 7}, "");
            }),
            "This review needs a supported pricing version.");
  // The accepted terms are fine here. The refusal comes from the terms stored on the photo,
  // because a resumed photo is priced by those.
  EXPECT_EQ(message_of([&] { queue_plan(store, ids({"frozen-bad"}), STANDARD); }),
            "Choose a supported review speed and credit price.");
  // One unknown id fails the whole plan instead of being counted as skipped.
  EXPECT_THROW(queue_plan(store, ids({"a", "nope"}), STANDARD), NotFoundError);
}

// Queues a failed, a paused and a complete photo in one call, to show which columns are reset for
// a new operation and which survive a resume.
TEST_F(Queue, EnqueueGivesNewPhotosAFreshOperationAndKeepsResumedProgress) {
  const char* OLD = "0123456789abcdef0123456789abcdef";
  // Leftovers of an earlier attempt are planted in each progress column, so the checks below prove
  // that they are cleared.
  plant_photo(store, "new", "lib",
              {{"status", "error"},
               {"error", "earlier failure"},
               {"stage", "assess"},
               {"continuation", "stale"},
               {"stage_responses", Json{{"first", Json::object()}}}});
  // Progress, operation and frozen standard terms must all outlive an enqueue that accepts turbo.
  plant_photo(store, "resumed", "lib",
              {{"status", "paused"},
               {"operation_id", OLD},
               {"stage", "locate"},
               {"continuation", "receipt"},
               {"stage_responses", Json{{"first", {{"next_stage", "locate"}}}}},
               {"processing_mode", "standard"},
               {"credit_quote_units", 2},
               {"pricing_version", 2},
               {"revision", 5}});
  plant_photo(store, "done", "lib", {{"status", "complete"}});
  auto photos = ids({"new", "resumed", "done"});
  std::string snapshot = queue_plan(store, photos, TURBO)["snapshot"];

  // The count covers photos actually queued. The complete one is passed over without an error.
  EXPECT_EQ(enqueue(store, photos, TURBO, snapshot), 2);

  std::string fresh = column_of(store, "new", "operation_id");
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id has no hyphens, so the version digit sits at index 12, after the first 8 and the next 4
  // digits.
  EXPECT_EQ(fresh[12], '4');  // a version-4 UUID
  // The new photo starts over at the first stage and takes the accepted turbo terms.
  const std::pair<const char*, Json> expected_new[] = {
      {"status", "queued"},      {"error", ""},
      {"stage", "first"},        {"continuation", nullptr},
      {"stage_responses", "{}"}, {"processing_mode", "turbo"},
      {"credit_quote_units", 4}, {"pricing_version", 2},
      {"revision", 1},
  };
  for (const auto& [column, value] : expected_new) {
    EXPECT_EQ(column_of(store, "new", column), value) << column;
  }
  // The revision goes from 5 to 6, so a resume still counts as a change to the row even though its
  // progress stays.
  const std::pair<const char*, Json> expected_resumed[] = {
      {"status", "queued"},
      {"operation_id", OLD},
      {"stage", "locate"},
      {"continuation", "receipt"},
      {"stage_responses", R"({"first":{"next_stage":"locate"}})"},
      {"processing_mode", "standard"},
      {"credit_quote_units", 2},
      {"revision", 6},
  };
  for (const auto& [column, value] : expected_resumed) {
    EXPECT_EQ(column_of(store, "resumed", column), value) << column;
  }
  EXPECT_EQ(column_of(store, "done", "status"), "complete");
  EXPECT_NE(column_of(store, "new", "updated"), "2024-01-01T00:00:00+00:00");

  // The same quote cannot queue again: the queueing changed the snapshot.
  EXPECT_EQ(message_of([&] { enqueue(store, photos, TURBO, snapshot); }),
            "These photos changed since the credit total was shown. Check the review choices "
            "again.");
}

// A complete photo can be reviewed again for missing quality. It gets a new operation, while the
// earlier result and the user's edits stay in place.
TEST_F(Queue, MissingQualityStartsAFreshOperationAndKeepsTheResult) {
  const char* OLD = "0123456789abcdef0123456789abcdef";
  plant_photo(store, "p", "lib",
              {{"status", "complete"},
               {"operation_id", OLD},
               {"stage", "assess"},
               {"result", Json{{"focus", "sharp"}}},
               {"edits", Json{{"focus", "uncertain"}}}});
  auto photos = ids({"p"});
  // The flag has to go to both calls, since a complete photo is not eligible without it.
  std::string snapshot = queue_plan(store, photos, STANDARD, true)["snapshot"];
  EXPECT_EQ(enqueue(store, photos, STANDARD, snapshot, true), 1);
  EXPECT_NE(column_of(store, "p", "operation_id"), OLD);
  EXPECT_EQ(column_of(store, "p", "stage"), "first");
  EXPECT_EQ(column_of(store, "p", "pricing_version"), 2);
  EXPECT_EQ(column_of(store, "p", "result"), R"({"focus":"sharp"})");
  EXPECT_EQ(column_of(store, "p", "edits"), R"({"focus":"uncertain"})");
}

// Starting is all or nothing: a change to one quoted photo stops the others from being queued as
// well.
TEST_F(Queue, AnyChangeBetweenQuoteAndStartQueuesNothing) {
  struct Case {
    const char* what;
    const char* sql;
  };
  // Each statement touches only b and a different column, so each of these four columns must feed
  // into the snapshot.
  const Case cases[] = {
      {"claimed by a worker", "UPDATE photos SET status = 'working' WHERE id = 'b'"},
      {"rescanned", "UPDATE photos SET fingerprint = 'g' WHERE id = 'b'"},
      {"edited", "UPDATE photos SET revision = revision + 1 WHERE id = 'b'"},
      {"deactivated", "UPDATE photos SET active = 0 WHERE id = 'b'"},
  };
  // A new store for each case keeps one change from hiding the effect of the next.
  for (const Case& c : cases) {
    TempFolder folder;
    Store catalog(folder.path());
    plant_library(catalog, "lib");
    plant_photo(catalog, "a", "lib");
    plant_photo(catalog, "b", "lib");
    auto photos = ids({"a", "b"});
    std::string snapshot = queue_plan(catalog, photos, STANDARD)["snapshot"];
    // The change is made by direct SQL after the quote and before the start, as another thread or
    // a scan might do it.
    catalog.connection([&](Connection& db) { db.run(c.sql); });
    EXPECT_THROW(enqueue(catalog, photos, STANDARD, snapshot), ValidationError) << c.what;
    // Photo a was eligible and unchanged, so finding it still ready at revision 0 proves that
    // nothing was partly written.
    EXPECT_EQ(column_of(catalog, "a", "status"), "ready") << c.what;
    EXPECT_EQ(column_of(catalog, "a", "revision"), 0) << c.what;
  }
}

// The oldest update time goes first. c and e share the early time and come out in id order, then d
// follows, although d was planted first. The inactive b and the paused a are never handed out.
TEST_F(Queue, ClaimTakesTheOldestQueuedPhotoOnce) {
  const char* EARLY = "2024-01-01T00:00:00+00:00";
  const char* LATE = "2024-01-02T00:00:00+00:00";
  plant_photo(store, "d", "lib", {{"status", "queued"}, {"updated", LATE}});
  plant_photo(store, "c", "lib", {{"status", "queued"}, {"updated", EARLY}, {"revision", 3}});
  plant_photo(store, "b", "lib", {{"status", "queued"}, {"updated", EARLY}, {"active", 0}});
  plant_photo(store, "a", "lib", {{"status", "paused"}, {"updated", EARLY}});
  plant_photo(store, "e", "lib", {{"status", "queued"}, {"updated", EARLY}});

  std::vector<std::string> order;
  // Each claim moves its photo to working, so it cannot be returned twice and the loop ends once
  // no eligible photo is left.
  while (auto claimed = claim_next(store)) {
    EXPECT_EQ(claimed->status, PhotoStatus::kWorking);
    EXPECT_EQ(claimed->root, "/photos/lib");
    order.push_back(claimed->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "d"}));
  // Claiming leaves the revision alone.
  EXPECT_EQ(column_of(store, "c", "revision"), 3);
  EXPECT_EQ(column_of(store, "b", "status"), "queued");
}

// A release takes effect only while the photo is working; otherwise it returns false and changes
// nothing.
TEST_F(Queue, ReleaseOnlyMovesAPhotoStillWorking) {
  plant_photo(store, "w", "lib", {{"status", "working"}, {"revision", 4}});
  plant_photo(store, "done", "lib", {{"status", "complete"}});
  plant_photo(store, "later", "lib", {{"status", "queued"}});

  // 901 code points of two bytes each: cut to 900 without splitting a character.
  std::string long_error;
  for (int i = 0; i < 901; ++i) long_error += "é";
  // Without the paused option a release puts the photo back in the queue.
  EXPECT_TRUE(release_claim(store, "w", {.error = long_error}));
  EXPECT_EQ(column_of(store, "w", "status"), "queued");
  // The substr length is in bytes: 900 characters of two bytes each make 1800 of the 1802.
  EXPECT_EQ(column_of(store, "w", "error").get<std::string>(), long_error.substr(0, 1800));
  EXPECT_EQ(column_of(store, "w", "revision"), 4);
  // Released to the back of the queue.
  EXPECT_EQ(claim_next(store)->id, "later");
  // w comes second because the release renewed its update time, which is what claim_next orders
  // by.
  EXPECT_EQ(claim_next(store)->id, "w");

  EXPECT_TRUE(release_claim(store, "w", {.paused = true}));
  EXPECT_EQ(column_of(store, "w", "status"), "paused");
  // A release that gives no error clears the one stored before.
  EXPECT_EQ(column_of(store, "w", "error"), "");
  // The photo is paused by now, so a second release has nothing to move.
  EXPECT_FALSE(release_claim(store, "w"));
  EXPECT_FALSE(release_claim(store, "done"));
  EXPECT_EQ(column_of(store, "done", "status"), "complete");
  EXPECT_FALSE(release_claim(store, "unknown"));
}

// Setting aside drops the operation, which is only allowed for queued or working photos that have
// no stored answer.
TEST_F(Queue, SetsAsideOnlyPhotosTheServiceNeverAnswered) {
  const Json answered = {{"first", {{"result", {{"focus", "sharp"}}}}}};
  struct Case {
    const char* id;
    Json columns;
    bool set_aside;
  };
  // The case queued-first-answered leaves the stage at its planted default but has a stored
  // response. It must stay, so the responses decide and not the stage alone.
  const Case cases[] = {
      {"queued-unsent", {{"status", "queued"}}, true},
      {"working-unsent", {{"status", "working"}}, true},
      {"queued-answered",
       {{"status", "queued"}, {"stage", "locate"}, {"stage_responses", answered}},
       false},
      {"queued-first-answered", {{"status", "queued"}, {"stage_responses", answered}}, false},
      {"paused-unsent", {{"status", "paused"}}, false},
      {"complete", {{"status", "complete"}}, false},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    Json columns = c.columns;
    // Each photo starts with an operation id, so a null afterwards shows that it was cleared.
    columns["operation_id"] = "0123456789abcdef0123456789abcdef";
    columns["revision"] = 2;
    plant_photo(store, c.id, "lib", columns);
    all.push_back(c.id);
  }
  // An unknown id is left out of the returned list and raises no error.
  all.push_back("unknown");
  EXPECT_EQ(set_aside_unanswered(store, all, "Prices changed."),
            (std::vector<std::string>{"queued-unsent", "working-unsent"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(column_of(store, c.id, "operation_id").is_null(), c.set_aside);
    // The revision rises from 2 to 3 only where the photo was set aside.
    EXPECT_EQ(column_of(store, c.id, "revision"), c.set_aside ? 3 : 2);
    if (c.set_aside) {
      EXPECT_EQ(column_of(store, c.id, "status"), "paused");
      EXPECT_EQ(column_of(store, c.id, "error"), "Prices changed.");
    } else {
      EXPECT_EQ(column_of(store, c.id, "status"), c.columns["status"]);
    }
  }
  // The next quote prices a set-aside photo as new, at the terms accepted then.
  OrderedJson plan = queue_plan(store, ids({"queued-unsent", "working-unsent"}), STANDARD);
  // Both photos are paused, but without an operation id they count as new and not as resumed.
  EXPECT_EQ(plan["new_photos"], 2);
  EXPECT_EQ(plan["resumed_photos"], 0);
}

// Cancelling reaches across libraries and includes inactive photos. A photo that is already
// working carries on.
TEST_F(Queue, CancelPausesEveryQueuedPhotoAndNothingElse) {
  // An empty queue is no error and gives a count of 0.
  EXPECT_EQ(cancel_pending(store), 0);
  plant_library(store, "other");
  plant_photo(store, "q1", "lib", {{"status", "queued"}});
  plant_photo(store, "q2", "other", {{"status", "queued"}, {"active", 0}});
  plant_photo(store, "w", "lib", {{"status", "working"}});
  EXPECT_EQ(cancel_pending(store), 2);
  EXPECT_EQ(column_of(store, "q1", "status"), "paused");
  EXPECT_EQ(column_of(store, "q2", "status"), "paused");
  // Unlike setting aside, cancelling does not raise the revision.
  EXPECT_EQ(column_of(store, "q1", "revision"), 0);
  EXPECT_EQ(column_of(store, "w", "status"), "working");
}

}  // namespace
}  // namespace companion
