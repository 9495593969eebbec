/*
 * Checks how photo rows are read, selected, updated and edited in a catalog scanned from two real
 * folders, and how an edit's values are validated. Listing and selecting return rows, update
 * writes columns by name, and edit validates a person's changes before storing them beside the
 * review's result. Writes show up in the row's revision, which many tests read before and after a
 * call to prove that something was stored or that nothing was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/catalog/local_edits.h"
#include "companion/catalog/store.h"
#include "companion/core/errors.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::refusal;
using testing_support::TempFolder;
using testing_support::write_file;

// A catalog with two libraries scanned from real folders.
class PhotoQueries : public ::testing::Test {
 protected:
  PhotoQueries() : store_(workspace_.path()) {
    for (const char* name : {"b.jpg", "C.jpg", "a.jpg", "x.jpg"}) write_file(first_ / name, name);
    // The second folder repeats the name x.jpg, which gives the ordering test two equal paths in
    // different libraries.
    write_file(second_ / "x.jpg", "other");
    first_id_ = store_.add_folder(first_.path())["id"];
    store_.add_folder(second_.path());
  }

  std::string id_of(const std::string& path, const std::string& library = "") {
    for (const PhotoRow& row : store_.photos(library.empty() ? first_id_ : library)) {
      if (row.relative_path == path) return row.id;
    }
    // An empty id means that the path is not among the active photos, because the listing leaves
    // inactive ones out.
    return "";
  }

  // The three folders are declared before the store, so they are in place when it opens and are
  // removed only after it is gone.
  TempFolder workspace_;
  TempFolder first_;
  TempFolder second_;
  Store store_;
  std::string first_id_;
};

TEST_F(PhotoQueries, PhotosOrderAndFilters) {
  std::vector<std::string> paths;
  for (const PhotoRow& row : store_.photos(first_id_)) paths.push_back(row.relative_path);
  // The order ignores case: sorting by bytes would put C.jpg first, since capitals come before
  // small letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.jpg", "b.jpg", "C.jpg", "x.jpg"}));

  const std::vector<PhotoRow> all = store_.photos();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].relative_path, "x.jpg");
  EXPECT_EQ(all[4].relative_path, "x.jpg");
  EXPECT_LT(all[3].id, all[4].id);  // equal paths by id
  EXPECT_FALSE(all[0].root.empty());
  // The library's name is the last part of its root path, the folder's own name.
  EXPECT_EQ(all[0].library_name, all[0].root.substr(all[0].root.rfind('/') + 1));

  const std::string b = id_of("b.jpg");
  store_.update(b, {{"status", "complete"}});
  EXPECT_EQ(store_.photos("", "complete").size(), 1u);
  store_.update(id_of("a.jpg"), {{"active", 0}});
  // Four photos less the inactive a.jpg leave three. Of those b.jpg is complete, so two are still
  // ready.
  EXPECT_EQ(store_.photos(first_id_).size(), 3u);
  EXPECT_EQ(store_.photos(first_id_, "ready").size(), 2u);

  try {
    store_.photo("nope");
    ADD_FAILURE();
  } catch (const NotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "Photo was not found in this local library.");
  }
}

TEST_F(PhotoQueries, ListedPhotosHoldWhatAListShowsInTheSameOrder) {
  const std::string b = id_of("b.jpg");
  // The fields that a list leaves out are filled here first. Otherwise their absence from the
  // listed rows would prove nothing.
  store_.update(b, {{"status", "complete"},
                    {"result", {{"focus", "sharp"}, {"description", "A dog"}}},
                    {"first_result", {{"focus", "sharp"}}},
                    {"stage_responses", {{"first", {{"large", "reply"}}}}}});
  store_.edit(b, {{"focus", "missed_focus"}, {"keywords", {"dog"}}});
  store_.connection([&](Connection& db) {
    db.run("INSERT INTO photo_marks (photo_id, flag, rating, label, marked) VALUES (?, ?, 3, ?, ?)",
           b, "pick", "red", "t");
    db.run("UPDATE photo_camera SET captured = ?, facts = ? WHERE photo_id = ?",
           "2024-06-15T19:04:11", Json{{"captured", "2024-06-15T19:04:11"}, {"make", "X"}}, b);
  });

  // The three runs cover no filter, one library and one status. Rows are compared index by index,
  // so a difference in order fails as well.
  for (const auto& [library, status] :
       {std::pair<std::string, std::string>{"", ""}, {first_id_, ""}, {"", "complete"}}) {
    const std::vector<PhotoRow> whole = store_.photos(library, status);
    const std::vector<PhotoRow> listed = store_.listed_photos(library, status);
    ASSERT_EQ(listed.size(), whole.size()) << library << status;
    for (size_t i = 0; i < whole.size(); ++i) {
      const PhotoRow& want = whole[i];
      const PhotoRow& got = listed[i];
      EXPECT_EQ(to_json(got.marks), to_json(want.marks));
      EXPECT_EQ(got.camera.captured, want.camera.captured);
      // The photo facts are cut down to these two keys, and a key the full row lacks must appear
      // as null instead of being left out.
      EXPECT_EQ(got.photo, (Json{{"format", want.photo.value("format", Json())},
                                 {"paired", want.photo.value("paired", Json())}}));
      // std::tie compares the fields by reference in the order given, so a field added to one side
      // must be added to the other at the same place.
      EXPECT_EQ(std::tie(got.id, got.library_id, got.relative_path, got.status, got.result,
                         got.edits, got.effective, got.error, got.active, got.revision, got.updated,
                         got.processing_mode, got.credit_quote_units, got.pricing_version, got.root,
                         got.library_name),
                std::tie(want.id, want.library_id, want.relative_path, want.status, want.result,
                         want.edits, want.effective, want.error, want.active, want.revision,
                         want.updated, want.processing_mode, want.credit_quote_units,
                         want.pricing_version, want.root, want.library_name));
      // What a list never shows is not read.
      EXPECT_TRUE(got.source_hashes.is_null() && got.first_result.is_null() &&
                  got.stage_responses.is_null() && !got.camera.make);
    }
  }
}

TEST_F(PhotoQueries, InactivePhotoIsStillFetchedById) {
  const std::string a = id_of("a.jpg");
  // The flag is given as a boolean here and as 0 elsewhere. Both are accepted, and it reads back
  // as the number 0.
  store_.update(a, {{"active", false}});
  EXPECT_EQ(store_.photo(a).active, 0);
}

TEST_F(PhotoQueries, Selection) {
  const std::string a = id_of("a.jpg");
  const std::string b = id_of("b.jpg");
  const std::string c = id_of("C.jpg");
  store_.update(c, {{"active", 0}});
  store_.update(b, {{"status", "complete"}});
  const std::string none = "There are no matching photos for this action.";
  const std::string at_least = "Select at least one photo.";
  // One id more than the limit, all of them the same. It is refused, so the limit applies to the
  // ids received and not to the distinct photos left after repeats are dropped.
  Json too_many = Json::array();
  for (int i = 0; i < 20001; ++i) too_many.push_back(a);
  struct Case {
    const char* name;
    Json value;
    bool complete;
    std::vector<std::string> ids;
    std::string refusal;
  };
  // An empty refusal means that the selection succeeds and must return exactly the listed ids in
  // that order. Inactive or unreviewed photos are dropped quietly, and it is an error only when
  // none remain.
  const std::vector<Case> cases = {
      {"repeats kept once, in first order", {{"ids", {b, a, b, a, b}}}, false, {b, a}, ""},
      {"inactive dropped", {{"ids", {c, a}}}, false, {a}, ""},
      {"only inactive", {{"ids", {c}}}, false, {}, none},
      {"complete only", {{"ids", {a, b}}}, true, {b}, ""},
      {"complete wanted, none reviewed", {{"ids", {a}}}, true, {}, none},
      {"20,001 ids", {{"ids", too_many}}, false, {}, at_least},
      {"empty", {{"ids", Json::array()}}, false, {}, at_least},
      {"not a list", {{"ids", a}}, false, {}, at_least},
      {"non-text id", {{"ids", {a, 7}}}, false, {}, at_least},
      {"no ids", Json::object(), false, {}, at_least},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal([&] { store_.select(c.value, c.complete); }), c.refusal);
      continue;
    }
    std::vector<std::string> got;
    for (const PhotoRow& row : store_.select(c.value, c.complete)) got.push_back(row.id);
    EXPECT_EQ(got, c.ids);
  }
  // An unknown id fails the whole selection even beside a known one, whereas an inactive photo is
  // merely left out.
  EXPECT_THROW(store_.select({{"ids", {a, "unknown"}}}), NotFoundError);
  // 20,000 repeats of one id are a valid selection.
  too_many.erase(too_many.begin());
  EXPECT_EQ(store_.select({{"ids", too_many}}).size(), 1u);
}

TEST_F(PhotoQueries, UpdateWritesOnlyTheTenColumnsAndAlwaysBumpsTheRevision) {
  const std::string a = id_of("a.jpg");
  const PhotoRow before = store_.photo(a);
  store_.update(a, {{"status", "ready"}});  // same value still counts
  PhotoRow after = store_.photo(a);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_GT(after.updated, before.updated);

  // The result's keys are given out of order on purpose, so the stored text below can show that
  // they were sorted.
  store_.update(a, {{"result", {{"focus", "sharp"}, {"b", 1}}},
                    {"stage_responses", {{"first", {{"x", 1}}}}},
                    {"operation_id", "op"},
                    {"continuation", nullptr}});
  after = store_.photo(a);
  EXPECT_EQ(after.result, Json({{"b", 1}, {"focus", "sharp"}}));
  EXPECT_EQ(after.operation_id, "op");
  // Four columns in one call raise the revision by one, not four: the earlier update made it +1
  // and this one +2.
  EXPECT_EQ(after.revision, before.revision + 2);
  // Comparing parsed JSON would hide the order of the keys, so the column's raw text is read
  // instead.
  const std::string stored = store_.connection([&](Connection& db) {
    Statement row = db.query("SELECT result FROM photos WHERE id = ?", a);
    row.step();
    return row.text("result");
  });
  EXPECT_EQ(stored, R"({"b":1,"focus":"sharp"})");  // canonical JSON
  store_.update(a, {{"result", nullptr}});
  EXPECT_TRUE(store_.photo(a).result.is_null());

  // The refusals cover an empty object, a column that may not be written, a good field beside a
  // forbidden one, a wrong type, a null where none is allowed, and something that is not an
  // object. In the third case the valid status must not be stored either.
  for (const Json& fields : {Json::object(), Json({{"relative_path", "x"}}),
                             Json({{"status", "ready"}, {"revision", 9}}), Json({{"status", 3}}),
                             Json({{"edits", nullptr}}), Json::array()}) {
    EXPECT_EQ(refusal([&] { store_.update(a, fields); }), "Invalid catalog update.") << fields;
  }
  const int64_t revision = store_.photo(a).revision;
  // An id that matches no photo is no error here, unlike in photo, select and edit; it simply
  // changes nothing.
  store_.update("no such photo", {{"status", "ready"}});
  EXPECT_EQ(store_.photo(a).revision, revision);
}

TEST_F(PhotoQueries, EditOnlyReviewedPhotos) {
  const std::string a = id_of("a.jpg");
  // A queued photo has no finished review yet, so there is no suggestion for an edit to correct.
  store_.update(a, {{"status", "queued"}});
  EXPECT_EQ(refusal([&] {
              store_.edit(a, {{"focus", "sharp"}});
            }),
            "Review this photo before editing its suggestion.");
  store_.update(a,
                {{"status", "complete"}, {"result", {{"focus", "sharp"}, {"description", "x"}}}});
  const int64_t revision = store_.photo(a).revision;
  EXPECT_EQ(refusal([&] { store_.edit(a, {{"focus", "blurry"}}); }), "Choose a focus label.");
  EXPECT_EQ(store_.photo(a).revision, revision);  // a refused edit changes nothing
  const PhotoRow edited =
      store_.edit(a, {{"id", a}, {"focus", "missed_focus"}, {"description", " Late "}});
  EXPECT_EQ(edited.revision, revision + 1);
  EXPECT_EQ(edited.edits["focus"], "missed_focus");
  EXPECT_EQ(edited.effective["description"], "Late");
  EXPECT_EQ(edited.effective["keywords"], Json::array());
  EXPECT_FALSE(edited.edits.contains("id"));
  EXPECT_THROW(store_.edit("unknown", {{"focus", "sharp"}}), NotFoundError);
}

// A rescan resets a photo after an edit has checked that it is reviewed but before the edit is
// written: the edit must not land on the reset photo. Another connection holds the catalog's
// write lock, so the edit waits in its write until the reset is committed.
TEST_F(PhotoQueries, EditRacingARescanNeverEditsAResetPhoto) {
  const std::string a = id_of("a.jpg");
  store_.update(a, {{"status", "complete"}, {"result", {{"focus", "sharp"}}}});
  // A connection of its own on the same database file plays the rescan, because going through the
  // store would take the catalog lock that the loop below watches.
  Connection rescan(store_.db_path());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, before any row changes. The edit can still
  // read the photo as reviewed but cannot write until the commit.
  rescan.execute("BEGIN IMMEDIATE");
  std::string refused;
  // The thread writes the message into refused, which is read only after join, so the two threads
  // do not touch it at the same time.
  std::thread editor([&] {
    refused = refusal([&] { store_.edit(a, {{"focus", "missed_focus"}}); });
  });
  // The editor holds the catalog lock for as long as its write waits on the database.
  int held = 0;
  // Twenty failed tries in a row, 10 ms apart, mean the lock was held for about 200 ms. One
  // success starts the count again, so a short hold for reading is not mistaken for the waiting
  // write. The cap of 1000 tries ends the loop after some ten seconds.
  for (int tries = 0; held < 20 && tries < 1000; ++tries) {
    if (store_.lock().try_lock()) {
      store_.lock().unlock();
      held = 0;
    } else {
      ++held;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The reset happens while the edit is waiting, and the count of 1 confirms that it reached the
  // photo.
  ASSERT_EQ(
      rescan.run("UPDATE photos SET status = 'ready', edits = '{}', result = NULL WHERE id = ?", a),
      1);
  rescan.execute("COMMIT");
  editor.join();
  // Fewer than 20 means that the two never overlapped, and the checks below could then pass
  // without testing the race.
  ASSERT_EQ(held, 20) << "the edit never waited on the database: " << refused;
  // The early check had passed, so this refusal shows that the status is judged again when the
  // edit is written.
  EXPECT_EQ(refused, "Review this photo before editing its suggestion.");
  EXPECT_EQ(store_.photo(a).edits, Json::object());
  EXPECT_EQ(store_.photo(a).status, PhotoStatus::kReady);
}

TEST(LocalEdits, Validation) {
  const std::string focus = "Choose a focus label.";
  const std::string caption = "Keep the caption under 2,000 characters.";
  const std::string keywords = "Use up to 100 keywords, each under 100 characters.";
  std::string long_caption;
  // Each é takes two bytes in UTF-8, so this caption is 2,000 characters but 4,000 bytes; a limit
  // on bytes would refuse it.
  for (int i = 0; i < 2000; ++i) long_caption += "é";  // counted in characters, not bytes
  const Json hundred_blank = Json(std::vector<std::string>(100, " "));
  const Json hundred_one = Json(std::vector<std::string>(101, "k"));
  // An empty message means that the values are accepted. The focus is required, so a description
  // alone gets the focus message. The limits are tested on both sides: 2,000 characters pass and
  // 2,001 do not, 100 keywords pass and 101 do not, and the same holds for a keyword's 100
  // characters.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), focus},
      {{{"focus", nullptr}}, focus},
      {{{"focus", "Sharp"}}, focus},
      {{{"focus", 1}}, focus},
      {{{"description", "x"}}, focus},
      {{{"focus", "sharp"}, {"description", nullptr}}, caption},
      {{{"focus", "sharp"}, {"description", 5}}, caption},
      {{{"focus", "sharp"}, {"description", long_caption + "e"}}, caption},
      {{{"focus", "sharp"}, {"description", long_caption}}, ""},
      {{{"focus", "sharp"}, {"keywords", "sky"}}, keywords},
      {{{"focus", "sharp"}, {"keywords", hundred_one}}, keywords},
      {{{"focus", "sharp"}, {"keywords", hundred_blank}}, ""},
      {{{"focus", "sharp"}, {"keywords", {std::string(101, 'k')}}}, keywords},
      {{{"focus", "sharp"}, {"keywords", {std::string(100, 'k')}}}, ""},
      {{{"focus", "sharp"}, {"keywords", {"sky", 3}}}, keywords},
      {{{"focus", "sharp"}, {"keywords", nullptr}}, keywords},
  };
  for (const auto& [values, message] : cases) {
    EXPECT_EQ(refusal([&] { validated_edits(values); }), message) << values;
  }
  // Trimming a description removes Unicode spaces such as U+3000 as well as line breaks, but
  // leaves double spaces inside it alone.
  const Json edits = validated_edits(
      {{"focus", "uncertain"},
       {"description", "\u3000 two  inner  spaces \n"},
       {"keywords", {"sky", "  ", "Sky", "sky", "blue  hour", " blue\u00a0hour\t"}}});
  // Six keywords become three. The blank one is dropped, the second "sky" is a repeat, and the
  // last two become equal once inner runs of space and the no-break space turn into a single
  // space. "Sky" stays, since case counts.
  EXPECT_EQ(edits["keywords"], Json({"sky", "Sky", "blue hour"}));
  EXPECT_EQ(edits["description"], "two  inner  spaces");
  EXPECT_EQ(edits["focus"], "uncertain");
  EXPECT_EQ(edits["edited_at"].get<std::string>().size() >= 25, true);
  // A blank caption is allowed and becomes empty text, while a null one is refused above.
  EXPECT_EQ(validated_edits({{"focus", "sharp"}, {"description", "   "}})["description"], "");
  EXPECT_EQ(validated_edits({{"focus", "sharp"}})["keywords"], Json::array());
}

}  // namespace
}  // namespace companion
