/*
 * Runs the organizer against real files, a real catalog and the real desktop trash, all inside one
 * temporary folder, with a clock the tests move by hand. A typical test writes files, has
 * `reviewed` scan and label them, makes a plan, and executes it with the plan's own id and digest.
 * It then compares the outcome with the files on disk, the catalog rows and the event log. The
 * trash function handed to the organizer counts its calls and can fail at a chosen one, which lets
 * a move be stopped halfway. The home and data folders must be redirected before GIO first reads
 * them, so each test needs a process of its own.
 */
#include "companion/organize/organizer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "companion/catalog/perfect_shots.h"
#include "companion/core/errors.h"
#include "companion/organize/verified_copy.h"
#include "companion/platform/system_trash.h"
#include "tests/support/files.h"
#include "tests/support/manual_env.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// A library of real files in a temporary folder, scanned into a real catalog, whose photos a
// test marks as reviewed with a focus label. The freedesktop trash is the real one, kept inside
// the temporary folder.
class OrganizerTest : public ::testing::Test {
 protected:
  // The members, the temporary folder among them, already exist when this runs; what remains is to
  // point the environment at that folder before the trash is used.
  void SetUp() override {
    // The home trash is the one on the home folder's file system, so both live in here.
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      // Only variables that were set are saved, so a missing entry tells `TearDown` to unset the
      // variable instead of restoring it.
      if (const char* value = ::getenv(name)) saved_[name] = value;
    }
    ::setenv("HOME", temp_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    // GLib remembers its first answer for the life of the process. If an earlier test has already
    // asked, the old folders come back here, and trashed files would land outside this test's
    // folder.
    if (fs::path(g_get_home_dir()) != temp_.path() ||
        fs::path(g_get_user_data_dir()) != temp_ / "data") {
      // Skipping here keeps the test body from running, but `TearDown` still runs and restores the
      // environment.
      GTEST_SKIP() << "GIO fixed its data folder earlier in this process; run this test alone "
                      "(ctest runs each test in its own process).";
    }
    fs::create_directories(library_);
  }

  void TearDown() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      if (saved_.count(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  // Scans the library and marks each photo at the given primary path as reviewed with the
  // given label ("" leaves the result without one).
  std::vector<PhotoRow> reviewed(const std::map<std::string, std::string>& labels) {
    // The folder is added again on each call, so a loop that rewrites a file between its cases
    // gets it scanned afresh.
    store_.add_folder(library_);
    std::vector<PhotoRow> rows;
    for (const PhotoRow& row : store_.photos()) {
      const auto label = labels.find(row.relative_path);
      // Photos without an entry in `labels` are left as they are and not returned. A path in
      // `labels` that matches no photo is passed over silently, so the result can be shorter than
      // the map.
      if (label == labels.end()) continue;
      Json result = Json::object();
      if (!label->second.empty()) result["focus"] = label->second;
      store_.update(row.id, {{"status", "complete"}, {"result", result}});
      // Read again after the update, because `row` still holds the state from before it. The rows
      // come back in the catalog's order, not the map's.
      rows.push_back(store_.photo(row.id));
    }
    return rows;
  }

  // Takes the id and digest from the plan itself, so a refusal can only come from the confirmation
  // or from something that changed after the plan was made.
  OrderedJson execute(const OrderedJson& plan, const std::string& confirmation) {
    return organizer_.execute(plan["id"].get<std::string>(), plan["digest"].get<std::string>(),
                              confirmation);
  }

  // The comparison is exact, including case, which the tests need to tell `Ride/a.jpg` from
  // `ride/A.jpg`.
  PhotoRow at(const std::string& relative) {
    for (const PhotoRow& row : store_.photos()) {
      if (row.relative_path == relative) return row;
    }
    return store_.photo(std::string(64, '0'));
  }

  // The kinds of events written, oldest first.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    // `recent_events` gives the newest first, and inserting each at the front turns that round: c,
    // b, a becomes a, b, c. The last element is therefore the latest event.
    for (const auto& event : store_.recent_events()) kinds.insert(kinds.begin(), event["kind"]);
    return kinds;
  }

  // Returns an empty string when nothing is thrown, so comparing with an expected message also
  // fails if the action wrongly went through.
  std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "";
  }

  std::map<std::string, std::string> saved_;
  // The paths and the store below are built from this folder, so it has to be declared before
  // them; it is also destroyed after them.
  TempFolder temp_;
  // Two levels deep, so that the library's parent differs from the temporary folder itself. The
  // parent can then be tried as a destination without also containing the workspace.
  fs::path library_ = temp_ / "Library/Photos";
  // Not created here. Several tests rely on its absence to show that nothing was written.
  fs::path destination_ = temp_ / "Sorted";
  Store store_{temp_ / "workspace"};
  testing_support::ManualEnv env_;
  int trash_calls_ = 0;
  int failing_trash_call_ = 0;  // the call that fails, counted from 1; 0: none
  // Declared last because it is built from the store and the environment, and its trash function
  // uses both counters.
  Organizer organizer_{store_, env_, [this](const fs::path& path) {
                         // The counter is raised before the comparison, so the first call is
                         // number 1 and a setting of 0 never matches. With 3, two files reach the
                         // real trash and the third call throws before it touches its file.
                         if (++trash_calls_ == failing_trash_call_) {
                           throw ValidationError("The trash is full: " + path.string());
                         }
                         return send_to_trash(path);
                       }};
};

TEST_F(OrganizerTest, CopyPlanFixesEveryDestinationAndIsStoredAsShown) {
  write_file(library_ / "Ride day/01.jpg", "first");
  write_file(library_ / "Ride day/01.XMP", "<x/>");
  write_file(library_ / "02.jpg", "second");
  // The two labels choose the top folder of each destination: `sharp` becomes `Sharp` and
  // `uncertain` becomes `Needs review`.
  const auto photos = reviewed({{"Ride day/01.jpg", "sharp"}, {"02.jpg", "uncertain"}});

  const OrderedJson plan = organizer_.plan(photos, "copy", destination_.string());
  EXPECT_EQ(plan["action"], "COPY");
  EXPECT_EQ(plan["destination"], destination_.string());
  EXPECT_EQ(plan["photos"], 2);
  // Two photos and one sidecar. The sidecar is found although its extension is in capitals, and it
  // keeps that spelling at the destination.
  EXPECT_EQ(plan["files"], 3);
  // The sizes of `first`, `<x/>` and `second`, 15 bytes in all.
  EXPECT_EQ(plan["bytes"], 5 + 4 + 6);
  EXPECT_EQ(plan["status"], "ready");
  EXPECT_EQ(plan["notes"], OrderedJson::array());
  std::vector<std::vector<std::string>> entries;
  for (const auto& entry : plan["entries"]) {
    entries.push_back({entry["relative_path"], entry["kind"], entry["destination_relative"],
                       entry["destination"], entry["sha256"]});
  }
  // Each destination is the root, then the label's folder, then the path inside the library, so
  // `Ride day` is kept below `Sharp`. The sidecar follows its photo into the same folder.
  const std::vector<std::vector<std::string>> expected = {
      {"02.jpg", "photo", "Needs review/02.jpg", (destination_ / "Needs review/02.jpg").string(),
       vantrel::sha256_hex("second")},
      {"Ride day/01.jpg", "photo", "Sharp/Ride day/01.jpg",
       (destination_ / "Sharp/Ride day/01.jpg").string(), vantrel::sha256_hex("first")},
      {"Ride day/01.XMP", "sidecar", "Sharp/Ride day/01.XMP",
       (destination_ / "Sharp/Ride day/01.XMP").string(), vantrel::sha256_hex("<x/>")}};
  // The photos come in the order given, which is the catalog's.
  EXPECT_EQ(entries, expected);

  // The digest covers the plan without the digest itself and without the status. The status
  // changes when the plan is executed, so including it would make the digest stop matching the
  // plan it belongs to.
  OrderedJson record = plan;
  record.erase("digest");
  record.erase("status");
  EXPECT_EQ(plan["digest"], vantrel::sha256_hex(vantrel::json_text(Json(record))));

  OrderedJson stored = organizer_.get(plan["id"].get<std::string>());
  // A plan that has not been executed has a null outcome. It is the one member that `get` adds, so
  // it is removed before the texts are compared.
  EXPECT_EQ(stored["outcome"], nullptr);
  stored.erase("outcome");
  EXPECT_EQ(stored.dump(), plan.dump());   // same members in the same order
  EXPECT_FALSE(fs::exists(destination_));  // a dry run creates nothing
  EXPECT_EQ(event_kinds().back(), "organization_dry_run");
  EXPECT_EQ(message_of([&] { organizer_.get(std::string(32, 'a')); }),
            "This organization plan was not found.");
}

TEST_F(OrganizerTest, TrashPlanNamesTheSystemTrash) {
  write_file(library_ / "a.jpg", "a");
  // The action is accepted in any of the spellings the tests use and stored in capitals, and a
  // trash plan needs no destination.
  const OrderedJson plan = organizer_.plan(reviewed({{"a.jpg", "missed_focus"}}), "Trash", "");
  EXPECT_EQ(plan["destination"], "System Trash");
  const auto& entry = plan["entries"][0];
  EXPECT_EQ(entry["destination"], "System Trash");
  // The members that describe a place below a destination root are left out entirely, not set to
  // null or to an empty string.
  EXPECT_FALSE(entry.contains("destination_root"));
  EXPECT_FALSE(entry.contains("destination_relative"));
}

TEST_F(OrganizerTest, RefusesPlansItCannotCarryOutSafely) {
  // These two paths differ only in case, so the test needs a file system that keeps them apart.
  // Both get the same label, which makes their destinations differ only in case too.
  write_file(library_ / "Ride/a.jpg", "a");
  write_file(library_ / "ride/A.jpg", "b");
  write_file(library_ / "b.jpg", "c");
  write_file(library_ / "c.jpg", "d");
  // Called for its effect on the catalog; the rows are fetched by path below, so the order does
  // not matter.
  reviewed({{"Ride/a.jpg", "sharp"}, {"ride/A.jpg", "sharp"}, {"b.jpg", "sharp"}, {"c.jpg", ""}});
  const PhotoRow a = at("Ride/a.jpg"), upper_a = at("ride/A.jpg"), b = at("b.jpg"),
                 unlabelled = at("c.jpg");
  // Only this copy of the row is changed, not the catalog, so the plan has to look at the status
  // of the rows it is given.
  PhotoRow unreviewed = b;
  unreviewed.status = PhotoStatus::kReady;
  const std::string outside = destination_.string();
  struct Case {
    std::string action;
    std::string destination;
    std::vector<PhotoRow> photos;
    std::string message;
  };
  const std::string outside_message =
      "Choose a destination outside the source photo folder and its parent folders.";
  // The temporary folder contains both the workspace and the library, and the workspace message is
  // the one expected for it. The last case shows that destinations are compared without regard to
  // case: `Sharp/Ride/a.jpg` and `Sharp/ride/A.jpg` collide, and the message names the second. One
  // unreviewed photo is enough to refuse the whole selection.
  const std::vector<Case> cases = {
      {"rename", outside, {b}, "Choose Copy, Move, or Trash."},
      {"COPY", outside, {}, "Only reviewed photos can be organized."},
      {"COPY", outside, {b, unreviewed}, "Only reviewed photos can be organized."},
      {"COPY",
       (temp_ / "workspace/out").string(),
       {b},
       "Choose a destination separate from the companion workspace."},
      {"COPY",
       temp_.path().string(),
       {b},
       "Choose a destination separate from the companion workspace."},
      {"COPY", library_.string(), {b}, outside_message},
      {"COPY", (library_ / "Sorted").string(), {b}, outside_message},
      {"MOVE", library_.parent_path().string(), {b}, outside_message},
      {"COPY", outside, {unlabelled}, "Every photo needs a focus label before organization."},
      {"COPY",
       outside,
       {a, upper_a},
       "Two selected files would collide: " + (destination_ / "Sharp/ride/A.jpg").string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { organizer_.plan(c.photos, c.action, c.destination); }), c.message)
        << c.action << " " << c.destination;
  }
  // `b` was read before this write and still describes the one-byte file, while the disk now holds
  // seven bytes. The plan has to compare the file with the row to notice.
  write_file(library_ / "b.jpg", "changed");
  EXPECT_EQ(message_of([&] { organizer_.plan({b}, "COPY", outside); }),
            "Photo changed since review. Rescan first: b.jpg");

  // The newest event comes first, so index 0 is the refusal just above.
  const auto events = store_.recent_events();
  EXPECT_EQ(events[0]["kind"], "organization_plan_rejected");
  EXPECT_EQ(events[0]["detail"]["action"], "COPY");
  EXPECT_EQ(events[0]["detail"]["error"], "Photo changed since review. Rescan first: b.jpg");
  // None of the refused plans may leave a row behind, so the table is still empty after all the
  // cases.
  EXPECT_EQ(store_.connection([](Connection& db) {
    Statement count = db.query("SELECT COUNT(*) AS n FROM plans");
    count.step();
    return count.integer("n");
  }),
            0);
}

TEST_F(OrganizerTest, SharedSidecarIsCopiedOnceIntoOneFolderAndNeverMoved) {
  // A RAW/JPEG pair and a TIFF of the same name are two photos sharing one sidecar.
  write_file(library_ / "x.cr2", "raw");
  // The JPEG joins the RAW file as one photo, listed under `x.cr2`, which is why the labels below
  // name no `x.jpg`. The TIFF stays a photo of its own, and both match `x.xmp` by name.
  write_file(library_ / "x.jpg", "jpeg");
  write_file(library_ / "x.tif", "tiff");
  write_file(library_ / "x.xmp", "<side/>");
  store_.add_folder(library_);
  const std::string note =
      "Shared sidecar copied unchanged; all source owners keep their "
      "original: x.xmp";
  // `sidecar_destinations` lists where the sidecar must be copied, in plan order. `shared_ids`
  // names the photos that its entry must credit, and is empty when the entry must not carry that
  // member.
  struct Case {
    std::string pair_label, tiff_label;
    std::vector<std::string> sidecar_destinations;
    std::vector<std::string> shared_ids;  // "pair", "tiff"
  };
  // With equal labels both photos go to one folder, so the sidecar is copied once and its entry
  // lists both ids. With different labels each folder gets its own copy, and neither entry is
  // marked as shared.
  const std::vector<Case> cases = {
      {"sharp", "sharp", {"Sharp/x.xmp"}, {"pair", "tiff"}},
      {"sharp", "missed_focus", {"Sharp/x.xmp", "Missed focus/x.xmp"}, {}},
  };
  for (const Case& c : cases) {
    const auto photos = reviewed({{"x.cr2", c.pair_label}, {"x.tif", c.tiff_label}});
    // `reviewed` skips paths it cannot find, so the count is checked before the rows are used by
    // index.
    ASSERT_EQ(photos.size(), 2u);
    const std::map<std::string, std::string> ids = {{"pair", photos[0].id}, {"tiff", photos[1].id}};
    const OrderedJson plan = organizer_.plan(photos, "COPY", destination_.string());
    std::vector<std::string> sidecar_destinations;
    for (const auto& entry : plan["entries"]) {
      if (entry["kind"] != "sidecar") continue;
      sidecar_destinations.push_back(entry["destination_relative"]);
      if (c.shared_ids.empty()) {
        EXPECT_FALSE(entry.contains("shared_photo_ids"));
      } else {
        EXPECT_EQ(entry["shared_photo_ids"],
                  OrderedJson::array({ids.at(c.shared_ids[0]), ids.at(c.shared_ids[1])}));
      }
    }
    EXPECT_EQ(sidecar_destinations, c.sidecar_destinations);
    // The note appears once even when the sidecar is copied into two folders.
    EXPECT_EQ(plan["notes"], OrderedJson::array({note}));

    // Both actions would take away an original that belongs to more than one photo. They are
    // refused even though both owners are in the plan, and whether or not their labels agree.
    for (const std::string action : {"MOVE", "TRASH"}) {
      EXPECT_EQ(message_of([&] { organizer_.plan(photos, action, destination_.string()); }),
                "This sidecar is shared by separate photos: x.xmp. Use Copy, or organize those "
                "originals in your photo editor. Move and Trash are disabled for this "
                "shared-sidecar set.");
    }
  }
}

TEST_F(OrganizerTest, CopyExecutesOnceAfterTheExactConfirmation) {
  write_file(library_ / "Day/a.jpg", std::string(3 << 20, 'a'));  // several copy pieces
  write_file(library_ / "Day/a.xmp", "<a/>");
  const OrderedJson plan =
      organizer_.plan(reviewed({{"Day/a.jpg", "slightly_soft"}}), "copy", destination_.string());
  const std::string id = plan["id"], digest = plan["digest"];

  // The first two pairs carry the right digest and a wrong confirmation, the last two the right
  // confirmation and a wrong or empty digest. Each is refused with the same message.
  for (const auto& [wrong_digest, confirmation] : std::vector<std::pair<std::string, std::string>>{
           {digest, "copy"}, {digest, "MOVE"}, {std::string(64, '0'), "COPY"}, {"", "COPY"}}) {
    EXPECT_EQ(message_of([&] { organizer_.execute(id, wrong_digest, confirmation); }),
              "Confirm the action shown in this exact dry-run plan.");
  }
  // A wrong confirmation does not use up the plan, so the same id can still be executed below.
  EXPECT_EQ(organizer_.get(id)["status"], "ready");

  const OrderedJson outcome = organizer_.execute(id, digest, "COPY");
  EXPECT_EQ(outcome["status"], "complete");
  EXPECT_EQ(outcome["error"], "");
  ASSERT_EQ(outcome["file_steps"].size(), 2u);
  EXPECT_EQ(outcome["file_steps"][0]["status"], "copied");
  EXPECT_EQ(outcome["file_steps"][0]["destination"],
            (destination_ / "Slightly soft/Day/a.jpg").string());
  EXPECT_EQ(read_file(destination_ / "Slightly soft/Day/a.jpg"), read_file(library_ / "Day/a.jpg"));
  EXPECT_EQ(read_file(destination_ / "Slightly soft/Day/a.xmp"), "<a/>");
  // The mask keeps only the nine read, write and execute bits. A copy is readable and writable by
  // its owner alone, mode 0600.
  EXPECT_EQ(fs::status(destination_ / "Slightly soft/Day/a.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(library_ / "Day/a.jpg"));  // a copy leaves the original
  EXPECT_EQ(at("Day/a.jpg").active, 1);
  EXPECT_EQ(organizer_.get(id)["status"], "complete");
  // The outcome is stored with the plan, and reads back with the same members in the same order as
  // `execute` returned.
  EXPECT_EQ(organizer_.get(id)["outcome"].dump(), outcome.dump());
  const auto progress = organizer_.progress();
  EXPECT_FALSE(progress.running);
  EXPECT_EQ(progress.files_done, 2);
  // The photo has 3 << 20 = 3145728 bytes and the sidecar 4, so 3145732 in all. The figures remain
  // readable after the run has ended.
  EXPECT_EQ(progress.bytes_done, (3 << 20) + 4);

  EXPECT_EQ(message_of([&] { organizer_.execute(id, digest, "COPY"); }),
            "This plan has already been used. Create a new dry run.");
  const auto kinds = event_kinds();
  // The dry run is followed directly by the first copy, so the four wrong confirmations above
  // wrote no event. Trying to use the finished plan again did write one.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 5, kinds.end()),
            (std::vector<std::string>{"organization_dry_run", "file_copied", "file_copied",
                                      "organization_finished", "organization_validation_failed"}));
}

// Each case makes a valid MOVE plan, applies one change and executes. The checks have to come
// before the first copy and the first call to the trash.
TEST_F(OrganizerTest, ChangesAfterTheDryRunStopTheExecutionBeforeAnyFileMoves) {
  struct Case {
    std::string name;
    std::function<void(const PhotoRow&)> change;
    std::string message;
  };
  // The changed source is as long as the original, one byte, so its size would give nothing away
  // and the checksum has to. The edited label changes only the catalog and leaves the file alone.
  // The clock stays advanced after the first case, which does no harm because each later plan is
  // made at the new time.
  const std::vector<Case> cases = {
      {"expired", [&](const PhotoRow&) { env_.advance(std::chrono::seconds(901)); },
       "This dry run expired. Create a fresh plan before continuing."},
      {"destination taken",
       [&](const PhotoRow&) { write_file(destination_ / "Sharp/a.jpg", "theirs"); },
       "Destination already exists; nothing is overwritten: " +
           (destination_ / "Sharp/a.jpg").string()},
      {"source changed", [&](const PhotoRow&) { write_file(library_ / "a.jpg", "b"); },
       "Source checksum changed: " + (library_ / "a.jpg").string()},
      {"label edited",
       [&](const PhotoRow& row) {
         store_.edit(row.id, {{"focus", "missed_focus"}});
       },
       "A selected photo or label changed after the dry run. Create a fresh plan."},
  };
  for (const Case& c : cases) {
    // Undoes the previous case: no destination folder, the original bytes, and a fresh scan with
    // the first label.
    fs::remove_all(destination_);
    write_file(library_ / "a.jpg", "a");
    const auto photos = reviewed({{"a.jpg", "sharp"}});
    const OrderedJson plan = organizer_.plan(photos, "MOVE", destination_.string());
    c.change(photos[0]);
    EXPECT_EQ(message_of([&] { execute(plan, "MOVE"); }), c.message) << c.name;
    // The plan is not marked as started until the checks have passed, so a refused one is still
    // `ready`.
    EXPECT_EQ(organizer_.get(plan["id"].get<std::string>())["status"], "ready") << c.name;
    EXPECT_EQ(event_kinds().back(), "organization_validation_failed") << c.name;
    EXPECT_TRUE(fs::exists(library_ / "a.jpg")) << c.name;
    EXPECT_EQ(trash_calls_, 0) << c.name;
    // Only the case with the taken destination leaves a file here. In the others, a copy made by
    // mistake would contain `a` and fail this comparison.
    if (fs::exists(destination_ / "Sharp/a.jpg")) {
      EXPECT_EQ(read_file(destination_ / "Sharp/a.jpg"), "theirs") << c.name;
    }
  }
}

TEST_F(OrganizerTest, PlansFollowThePerfectShotShortlistTheyWereMadeWith) {
  write_file(library_ / "a.jpg", "a");
  const auto photos = reviewed({{"a.jpg", "sharp"}});
  const std::string library = photos[0].library_id;
  // Only the percentage varies between calls; the photo list stays the same. The catalog digest is
  // computed at the moment of saving, so it fits the catalog as it then stands.
  const auto shortlist = [&](int64_t percentage) {
    save_perfect_shots(store_, library,
                       {.percentage = percentage,
                        .items = Json::array({{{"photo_id", photos[0].id}}}),
                        .denominator = 1,
                        .eligible = 1},
                       catalog_digest(store_, library));
  };
  // Without a saved shortlist the plan carries a null token.
  EXPECT_EQ(organizer_.plan(photos, "COPY", destination_.string())["perfect_shot_token"], nullptr);
  shortlist(10);
  const OrderedJson changed = organizer_.plan(photos, "COPY", destination_.string());
  EXPECT_EQ(changed["perfect_shot_token"], perfect_shot_token(store_, library));
  // Going from 10 to 20 percent with the same photo is enough to give a new token, so the plan
  // made under the first is refused.
  shortlist(20);
  EXPECT_EQ(message_of([&] { execute(changed, "COPY"); }),
            "The Perfect Shot shortlist changed after this dry run. Create a fresh plan.");
  const OrderedJson cleared = organizer_.plan(photos, "COPY", destination_.string());
  // Clearing the shortlist is answered differently from replacing it: the plan is refused as
  // already used, although it was never executed.
  clear_perfect_shots(store_, library);
  EXPECT_EQ(message_of([&] { execute(cleared, "COPY"); }),
            "This plan has already been used. Create a new dry run.");
  EXPECT_FALSE(fs::exists(destination_));
}

// The home trash lies below XDG_DATA_HOME, which `SetUp` points at the `data` folder.
fs::path trash_folder(const TempFolder& temp) { return temp / "data/Trash"; }

TEST_F(OrganizerTest, MoveCopiesThenSendsOriginalsToTheRealTrash) {
  write_file(library_ / "a.jpg", "a");
  write_file(library_ / "a.xmp", "<a/>");
  write_file(library_ / "b.jpg", "b");
  const OrderedJson plan = organizer_.plan(reviewed({{"a.jpg", "sharp"}, {"b.jpg", "uncertain"}}),
                                           "Move", destination_.string());
  const OrderedJson outcome = execute(plan, "MOVE");
  ASSERT_EQ(outcome["status"], "complete") << outcome["error"];
  std::vector<std::string> statuses;
  for (const auto& step : outcome["file_steps"]) statuses.push_back(step["status"]);
  // All three copies are finished before the first original goes to the trash, so a failure while
  // copying leaves the whole library in place.
  EXPECT_EQ(statuses, (std::vector<std::string>{"copied", "copied", "copied", "original_in_trash",
                                                "original_in_trash", "original_in_trash"}));
  EXPECT_EQ(read_file(destination_ / "Sharp/a.jpg"), "a");
  EXPECT_EQ(read_file(destination_ / "Needs review/b.jpg"), "b");
  for (const std::string name : {"a.jpg", "a.xmp", "b.jpg"}) {
    EXPECT_FALSE(fs::exists(library_ / name)) << name;
    EXPECT_TRUE(fs::exists(trash_folder(temp_) / "files" / name)) << name;
    EXPECT_TRUE(fs::exists(trash_folder(temp_) / "info" / (name + ".trashinfo"))) << name;
  }
  EXPECT_EQ(read_file(trash_folder(temp_) / "files/a.jpg"), "a");
  EXPECT_TRUE(store_.photos().empty());  // both photos left the library view
}

TEST_F(OrganizerTest, MoveStoppedAtTheThirdTrashStepKeepsEveryCopy) {
  write_file(library_ / "a.jpg", "a");
  write_file(library_ / "b.jpg", "b");
  write_file(library_ / "b.xmp", "<b/>");
  const auto photos = reviewed({{"a.jpg", "sharp"}, {"b.jpg", "sharp"}});
  const OrderedJson plan = organizer_.plan(photos, "MOVE", destination_.string());
  // The organizer trashes in the order of the plan's entries: `a.jpg`, `b.jpg`, `b.xmp`. The third
  // call is therefore the sidecar of the second photo.
  failing_trash_call_ = 3;
  const OrderedJson outcome = execute(plan, "MOVE");
  EXPECT_EQ(outcome["status"], "failed");
  EXPECT_EQ(outcome["error"], "The trash is full: " + (library_ / "b.xmp").string());
  // Three copies and two trashed originals. The step that failed is reported in `error` and gets
  // no entry of its own.
  ASSERT_EQ(outcome["file_steps"].size(), 5u);
  EXPECT_EQ(outcome["file_steps"][4]["status"], "original_in_trash");
  EXPECT_EQ(outcome["file_steps"][4]["source"], (library_ / "b.jpg").string());
  for (const std::string name : {"a.jpg", "b.jpg", "b.xmp"}) {
    EXPECT_TRUE(fs::exists(destination_ / "Sharp" / name)) << name;
  }
  EXPECT_TRUE(fs::exists(library_ / "b.xmp"));
  EXPECT_EQ(store_.photo(photos[0].id).active, 0);  // all its files went to the trash
  EXPECT_EQ(store_.photo(photos[1].id).active, 1);  // its sidecar is still there
  EXPECT_EQ(organizer_.get(plan["id"].get<std::string>())["status"], "failed");
  const auto events = store_.recent_events();
  // A failed run writes both events, the failure first and then the finish, so the finish is the
  // newer of the two.
  EXPECT_EQ(events[0]["kind"], "organization_finished");
  EXPECT_EQ(events[1]["kind"], "organization_failed");
  EXPECT_EQ(events[1]["detail"]["completed_file_steps"], 5);
}

TEST_F(OrganizerTest, TrashPlanSendsOriginalsAway) {
  write_file(library_ / "Day/a.jpg", "a");
  const auto photos = reviewed({{"Day/a.jpg", "missed_focus"}});
  const OrderedJson plan = organizer_.plan(photos, "TRASH", "");
  const OrderedJson outcome = execute(plan, "TRASH");
  ASSERT_EQ(outcome["status"], "complete") << outcome["error"];
  EXPECT_EQ(outcome["file_steps"][0]["destination"], "System Trash");
  EXPECT_FALSE(fs::exists(library_ / "Day/a.jpg"));
  EXPECT_EQ(read_file(trash_folder(temp_) / "files/a.jpg"), "a");
  // The row stays in the catalog and can still be fetched by its id; it is only marked inactive.
  EXPECT_EQ(store_.photo(photos[0].id).active, 0);
}

// The copy on its own: a source that changes mid-copy, or a name taken mid-copy, leaves
// nothing of the copy behind and never touches what took the name.
TEST_F(OrganizerTest, VerifiedCopyLeavesNoPartialFile) {
  // Three MiB, so that the copy takes several pieces and the change can be made while bytes are
  // still being copied.
  const std::string bytes(3 << 20, 'x');
  write_file(library_ / "a.jpg", bytes);
  // `canonical` requires the path to exist, which the library does. The destination does not exist
  // yet, so it needs `weakly_canonical`, which accepts missing parts.
  const CopyOrder order = {.source_root = fs::canonical(library_),
                           .source_relative = "a.jpg",
                           .destination_root = fs::weakly_canonical(destination_),
                           .destination_relative = "Sharp/a.jpg",
                           .sha256 = vantrel::sha256_hex(bytes)};
  struct Case {
    std::string name;
    std::function<void()> during;
    std::string message;
    std::string left_at_destination;  // "" when nothing may be there
  };
  // The first case cuts the source from 3 MiB to one byte during the copy. The second puts a file
  // under the final name after the copy has begun, so a check made only at the start would miss
  // it.
  const std::vector<Case> cases = {
      {"source changed", [&] { write_file(library_ / "a.jpg", "y"); },
       "Source changed while being copied.", ""},
      {"name taken", [&] { write_file(destination_ / "Sharp/a.jpg", "theirs"); },
       "Destination already exists; nothing is overwritten: " +
           (destination_ / "Sharp/a.jpg").string(),
       "theirs"},
  };
  for (const Case& c : cases) {
    fs::remove_all(destination_);
    write_file(library_ / "a.jpg", bytes);
    bool changed = false;
    const auto during = [&](uint64_t) {
      // `std::exchange` sets the flag and returns its old value, so the change is made on the
      // first progress call and not repeated on later ones.
      if (!std::exchange(changed, true)) c.during();
    };
    EXPECT_EQ(message_of([&] { verified_copy(order, during); }), c.message) << c.name;
    std::vector<std::string> left;
    // The iterator also lists hidden names, so a leftover temporary file would be found. It throws
    // if the folder is missing, so the test expects `Sharp` to remain even after a failed copy.
    for (const auto& file : fs::directory_iterator(destination_ / "Sharp")) {
      left.push_back(read_file(file.path()));
    }
    EXPECT_EQ(left, c.left_at_destination.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"theirs"})
        << c.name;
  }
}

}  // namespace
}  // namespace companion
