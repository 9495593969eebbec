// Perfect Shot records against a real catalog of a real folder: the digest, its invalidation
// and the shortlist's identity.
#include "companion/catalog/perfect_shots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "companion/search/selection.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::refusal;
using testing_support::TempFolder;
using testing_support::write_file;

const char* const SOURCES_CHANGED =
    "This photo folder changed. Rescan it before finding Perfect Shots.";

// Each test gets its own scanned folder of three photos, all reviewed as sharp, with ids in
// listing order: ids[0] is a.jpg, ids[1] is b.jpg and ids[2] is c.jpg. The first two go on the
// shortlist, and the third is left for changes that touch the folder but not a shortlisted photo.
class PerfectShots : public testing::Test {
 protected:
  PerfectShots() : store(workspace.path()) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(photos / name, name);
    library = store.add_folder(photos.path())["id"];
    for (const PhotoRow& row : store.photos(library)) {
      ids.push_back(row.id);
      store.update(row.id, {{"status", "complete"}, {"result", {{"focus", "sharp"}}}});
    }
  }

  // A shortlist of the first two photos, ranked from the digest of now.
  OrderedJson save() {
    Shortlist shortlist;
    shortlist.percentage = 10;
    shortlist.items = Json::array({{{"photo_id", ids[0]}}, {{"photo_id", ids[1]}}});
    shortlist.denominator = 3;
    shortlist.eligible = 2;
    // The digest is taken at the moment of saving, so it matches the catalog and the save is
    // accepted. The test of a change during ranking passes an older digest instead.
    return save_perfect_shots(store, library, shortlist, catalog_digest(store, library));
  }

  int64_t events(const std::string& kind) {
    // The connection call hands back what the callback returns. COUNT(*) yields a row even when
    // nothing matches, so the result can be dereferenced.
    return *store.connection([&](Connection& db) {
      return db.scalar("SELECT COUNT(*) FROM events WHERE kind = ?", kind);
    });
  }

  // Both folders are declared before the store, so they exist when it opens and outlive it on the
  // way out.
  TempFolder workspace;
  TempFolder photos;
  Store store;
  std::string library;
  std::vector<std::string> ids;
};

TEST_F(PerfectShots, WithoutAShortlistNothingIsStoredOrCleared) {
  EXPECT_EQ(perfect_shot_snapshot(store, library).dump(),
            R"({"exists":false,"valid":false,"photo_ids":[]})");
  EXPECT_EQ(perfect_shot_token(store, library), "");
  EXPECT_EQ(clear_perfect_shots(store, library).dump(), R"({"cleared":0,"plans_invalidated":0})");
  // Clearing when there is no shortlist is not an error, and it must leave no event behind either.
  EXPECT_EQ(events("perfect_shots_cleared"), 0);
  EXPECT_TRUE(top_quality_ids(store, std::vector<std::string>{library}).empty());
  // The last call passes an empty digest as well. NotFoundError shows that the unknown library is
  // reported ahead of any complaint about the digest.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { catalog_digest(store, "nope"); },
                                          [&] { ensure_catalog_sources_current(store, "nope"); },
                                          [&] { save_perfect_shots(store, "nope", {}, ""); }}) {
    EXPECT_THROW(call(), NotFoundError);
  }
}

TEST_F(PerfectShots, AnEditInvalidatesTheShortlistAndTheTokenChangesOnce) {
  OrderedJson saved = save();
  EXPECT_EQ(saved["valid"], true);
  EXPECT_EQ(saved["photo_ids"], OrderedJson({ids[0], ids[1]}));
  EXPECT_EQ(saved["catalog_digest"], catalog_digest(store, library));
  EXPECT_EQ(top_quality_ids(store, std::vector<std::string>{library}), (PhotoIds{ids[0], ids[1]}));
  const std::string valid_token = perfect_shot_token(store, library);
  // A saved shortlist has a token of 64 characters, whereas a library without one has the empty
  // string.
  ASSERT_EQ(valid_token.size(), 64u);

  // The edited photo is not on the shortlist. Validity covers the whole folder, because a changed
  // review of any photo could alter the ranking.
  store.edit(ids[2], {{"focus", "missed_focus"}});
  OrderedJson stale = perfect_shot_snapshot(store, library);
  EXPECT_EQ(stale["exists"], true);
  EXPECT_EQ(stale["valid"], false);
  // photo_ids lists only what may be used now, so it empties once the shortlist is stale, while
  // the shortlist itself keeps both entries.
  EXPECT_EQ(stale["photo_ids"], OrderedJson::array());
  EXPECT_EQ(stale["shortlist"].size(), 2u);  // still shown, as stale
  EXPECT_TRUE(top_quality_ids(store, std::vector<std::string>{library}).empty());
  const std::string stale_token = perfect_shot_token(store, library);
  EXPECT_NE(stale_token, valid_token);
  // Putting the focus back does not revive the shortlist: the token stays the stale one, so it
  // changed once and not with every later edit.
  store.edit(ids[2], {{"focus", "sharp"}});
  EXPECT_EQ(perfect_shot_token(store, library), stale_token);
}

TEST_F(PerfectShots, SourceFilesChangedOnDiskWithoutARescan) {
  ensure_catalog_sources_current(store, library);
  // The digest takes in the files on disk as well as the stored rows, so it moves below although
  // nothing is rescanned between the steps.
  const std::string before = catalog_digest(store, library);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"touched",
       [&] {
         // The bytes stay the same, so a modification time five seconds later is enough to count
         // as a change.
         fs::last_write_time(photos / "a.jpg",
                             fs::last_write_time(photos / "a.jpg") + std::chrono::seconds(5));
       }},
      {"deleted", [&] { fs::remove(photos / "b.jpg"); }},
      {"replaced by a link",
       [&] {
         fs::remove(photos / "c.jpg");
         // The link leads to a readable photo that is still there, so checking that the path opens
         // would not reveal the swap.
         fs::create_symlink(photos / "a.jpg", photos / "c.jpg");
       }},
  };
  // The changes pile up in one folder, so each digest is compared with the one before it and not
  // with the first. Otherwise the touched a.jpg alone would make every later case pass.
  std::string last = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string now = catalog_digest(store, library);
    EXPECT_NE(now, last);
    last = now;
    EXPECT_EQ(refusal([&] { ensure_catalog_sources_current(store, library); }), SOURCES_CHANGED);
  }
  // A rescan records the folder as it is now.
  fs::remove(photos / "c.jpg");
  // By now b.jpg and c.jpg are gone and a.jpg has a new time. Once the rescan has stored that,
  // disk and catalog agree and the check passes again.
  store.add_folder(photos.path());
  ensure_catalog_sources_current(store, library);
}

TEST_F(PerfectShots, SavingAgainKeepsCreatedAndAChangeDuringRankingSavesNothing) {
  OrderedJson first = save();
  OrderedJson second = save();
  EXPECT_EQ(second["created"], first["created"]);
  // The times are compared as text, so a later save must produce a string that sorts after the
  // earlier one, even when the two saves follow each other at once.
  EXPECT_GT(second["updated"].get<std::string>(), first["updated"].get<std::string>());

  // A review completes while the ranking runs: the ranking started from an older digest.
  const std::string started_from = catalog_digest(store, library);
  // The new result moves the catalog's digest away from started_from, and the save below is
  // refused for that mismatch.
  store.update(ids[2], {{"result", {{"focus", "slightly_soft"}}}});
  Shortlist other;
  // This list names the third photo, so it would be recognisable in the snapshot if the refused
  // save had replaced anything.
  other.items = Json::array({{{"photo_id", ids[2]}}});
  EXPECT_EQ(refusal([&] { save_perfect_shots(store, library, other, started_from); }),
            "This folder changed while Perfect Shots were being ranked. Run it again with the "
            "current reviews.");
  OrderedJson kept = perfect_shot_snapshot(store, library);
  EXPECT_EQ(kept["shortlist"], second["shortlist"]);
  EXPECT_EQ(kept["updated"], second["updated"]);
}

TEST_F(PerfectShots, ClearingInvalidatesOnlyReadyPlansThatShareAPhoto) {
  save();
  // The plans are inserted directly, with the photo id as a key under "versions", which is where a
  // plan names its photos. "done" shares a photo but is not ready, and "unrelated" is ready but
  // shares none, so each condition is tested alone.
  store.connection([&](Connection& db) {
    auto plan = [&](const char* id, const char* status, const std::string& photo) {
      db.run(
          "INSERT INTO plans (id, digest, plan, status, outcome, created) "
          "VALUES (?, 'd', ?, ?, NULL, 'c')",
          id, Json{{"versions", {{photo, 1}}}}, status);
    };
    plan("ready-one", "ready", ids[0]);
    plan("ready-two", "ready", ids[1]);
    plan("done", "complete", ids[0]);
    plan("unrelated", "ready", ids[2]);
  });
  OrderedJson cleared = clear_perfect_shots(store, library);
  // This counts the two shortlisted photos, and the next line counts the two plans. The numbers
  // are equal only by the choice of rows.
  EXPECT_EQ(cleared["cleared"], 2);
  EXPECT_EQ(cleared["plans_invalidated"], 2);
  EXPECT_EQ(cleared["message"],
            "The Top quality shortlist was cleared. Saved reviews and quality scores were kept.");
  store.connection([&](Connection& db) {
    Statement plans = db.query("SELECT id, status, outcome FROM plans ORDER BY id");
    std::map<std::string, std::string> statuses;
    while (plans.step()) {
      statuses[plans.text("id")] = plans.text("status");
      // Outcomes were inserted as NULL, so a reason found here was written by the clearing itself.
      if (plans.text("status") == "invalidated") {
        Json outcome = plans.json("outcome");
        EXPECT_EQ(outcome["reason"], "The saved Perfect Shot shortlist was cleared.");
        EXPECT_EQ(outcome["status"], "invalidated");
      }
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"done", "complete"},
                                                            {"ready-one", "invalidated"},
                                                            {"ready-two", "invalidated"},
                                                            {"unrelated", "ready"}}));
  });
  // One event covers the whole clearing, however many photos were on the shortlist.
  EXPECT_EQ(events("perfect_shots_cleared"), 1);
  EXPECT_EQ(perfect_shot_snapshot(store, library)["exists"], false);
  EXPECT_EQ(store.photo(ids[0]).status, PhotoStatus::kComplete);  // reviews are kept
}

}  // namespace
}  // namespace companion
