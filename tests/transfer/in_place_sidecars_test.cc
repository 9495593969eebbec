/*
 * Runs the sidecar writer on a copied photo library and checks both the files on disk and the
 * returned outcomes. The fixture stores a finished review for both photos; write() puts the
 * verdicts into sidecars beside them, and rescan() re-reads the folder before clearing sidecars
 * whose photos have changed. Clearing depends on an earlier write, because the store's record of
 * in-place writes decides which sidecars may be touched. A changed photo fails alone, while bad
 * arguments refuse the whole call before a sidecar is written.
 */
#include "companion/transfer/in_place_sidecars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "companion/catalog/marks.h"
#include "companion/catalog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/files.h"
#include "tests/support/metadata_readers.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::refusal;
using testing_support::review_result;
using testing_support::TempFolder;
using testing_support::write_file;

// A real library: the squirrel with its Lightroom sidecar in "Trip" and a portrait without one,
// both reviewed.
class InPlaceSidecars : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test works on a half-built
    // library.
    if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
    const fs::path shared = testing_support::fixtures();
    fs::create_directories(photos / "Trip");
    fs::copy_file(shared / "xmp/IMG_5910.jpg", photos / "Trip/IMG_5910.jpg");
    // The copy gets an upper-case extension, so the writer has to find and keep IMG_5910.XMP
    // rather than add a lower-case file next to it.
    fs::copy_file(shared / "xmp/IMG_5910.xmp", photos / "Trip/IMG_5910.XMP");
    fs::copy_file(shared / "photos/hopper.jpg", photos / "portrait.jpg");
    original = read_file(photos / "Trip/IMG_5910.XMP");
    library = store.add_folder(photos)["id"];
    for (const PhotoRow& row : store.photos(library)) {
      ASSERT_TRUE(store.update(
          row.id, {{"result", review_result("missed_focus", "A squirrel", {"squirrel"})},
                   {"first_result", review_result("missed_focus", "A squirrel", {"squirrel"})},
                   {"status", status_name(PhotoStatus::kComplete)}}));
    }
  }

  // Rows are read anew on each call, so marks saved earlier in a test are included.
  OrderedJson write(const std::string& profile = "standard",
                    const std::string& policy = "preserve") {
    return write_sidecars_in_place(store, store.photos(library), profile, policy);
  }

  // Adding the same folder again refreshes the catalog under the same id. It has to come first,
  // since the clearing step is given just the store and the id, not the photos.
  OrderedJson rescan() {
    store.add_folder(photos);
    return invalidate_changed_sidecars(store, library);
  }

  TempFolder temp;
  fs::path photos = temp / "photos";
  Store store{temp / "workspace"};
  std::string library;
  std::string original;
};

TEST_F(InPlaceSidecars, VerdictsLandBesideThePhotosWithBackupsInTheWorkspace) {
  const OrderedJson answer = write("capture_one", "replace");

  const fs::path backups = store.root() / "sidecar-backups" / library;
  EXPECT_EQ(answer["backup_folder"], backups.string());
  const OrderedJson& outcomes = answer["outcomes"];
  ASSERT_EQ(outcomes.size(), 2u) << outcomes.dump();
  // Photos come in listing order: the portrait, then the squirrel.
  EXPECT_EQ(outcomes[0]["relative_path"], "portrait.jpg");
  // Outcome paths are resolved ones, and the temporary folder may itself lie behind a symbolic
  // link, hence canonical().
  EXPECT_EQ(outcomes[0]["path"], (fs::canonical(photos) / "portrait.xmp").string());
  // The portrait had no sidecar before, so there was nothing to back up.
  EXPECT_EQ(outcomes[0]["backup_path"], nullptr);
  EXPECT_EQ(outcomes[1]["relative_path"], "Trip/IMG_5910.jpg");
  EXPECT_EQ(outcomes[1]["path"], (fs::canonical(photos) / "Trip/IMG_5910.XMP").string());
  // The backup mirrors the photo's subfolder, and its name includes the hash of the replaced
  // content. Backups of different versions of one sidecar therefore get different names.
  EXPECT_EQ(
      outcomes[1]["backup_path"],
      (backups / "Trip" / ("IMG_5910.XMP." + vantrel::sha256_hex(original) + ".bak")).string());
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome["wrote"], true) << outcome.dump();
    EXPECT_FALSE(outcome.contains("error")) << outcome.dump();
  }
  EXPECT_EQ(read_file(outcomes[1]["backup_path"].get<std::string>()), original);
  // The readers are optional here: without them the checks on paths, backups and repeated writes
  // still run.
  if (testing_support::metadata_readers_installed()) {
    const Json tags = testing_support::exiftool_tags(photos / "Trip/IMG_5910.XMP");
    EXPECT_EQ(tags["XMP-vtl:Focus"], "missed_focus");
    EXPECT_EQ(tags["XMP-xmp:Label"], "Red");
    EXPECT_EQ(tags["XMP-xmp:Rating"], 3);
    EXPECT_EQ(testing_support::exiv2_tags(photos / "portrait.xmp").at("Xmp.vtl.focus"),
              "missed_focus");
  }
  EXPECT_EQ(store.recent_events()[0]["kind"], "sidecars_written");

  // The same verdicts again change nothing.
  const OrderedJson repeated = write("capture_one", "replace");
  for (const auto& outcome : repeated["outcomes"]) {
    EXPECT_EQ(outcome["wrote"], false) << outcome.dump();
  }
}

TEST_F(InPlaceSidecars, CullingMarksTravelWithTheVerdict) {
  if (!testing_support::metadata_readers_installed()) GTEST_SKIP() << "exiftool/exiv2 missing";
  std::string squirrel, portrait;
  for (const PhotoRow& row : store.photos(library)) {
    (row.relative_path == "portrait.jpg" ? portrait : squirrel) = row.id;
  }
  set_marks(store, {{"ids", {squirrel}}, {"flag", "reject"}, {"rating", 2}, {"label", "blue"}});
  set_marks(store, {{"ids", {portrait}}, {"rating", 4}});
  write("capture_one", "preserve");

  const Json tagged = testing_support::exiftool_tags(photos / "Trip/IMG_5910.XMP");
  // The reject flag wins over the rating of 2 and is written as -1.
  EXPECT_EQ(tagged["XMP-xmp:Rating"], -1);
  EXPECT_EQ(tagged["XMP-xmp:Label"], "Blue");
  // The review's own keyword, squirrel, is not added to this list.
  EXPECT_EQ(tagged["XMP-dc:Subject"], Json({"Alvin the Squirrel", "Berkley", "USA"}));
  const auto portrait_tags = testing_support::exiv2_tags(photos / "portrait.xmp");
  EXPECT_EQ(portrait_tags.at("Xmp.xmp.Rating"), "4");
  EXPECT_EQ(portrait_tags.at("Xmp.xmp.Label"), "Red");  // no label of the photographer's
}

TEST_F(InPlaceSidecars, PhotoChangedSinceReviewIsNotTagged) {
  // There is no rescan after this change, so the catalog still describes the old bytes.
  write_file(photos / "Trip/IMG_5910.jpg", "other bytes");

  const OrderedJson outcomes = write()["outcomes"];

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1]["error"], "Photo changed since review. Rescan first: Trip/IMG_5910.jpg");
  EXPECT_EQ(outcomes[1]["path"], nullptr);
  EXPECT_EQ(read_file(photos / "Trip/IMG_5910.XMP"), original);
  // The other photo is still written: one failure does not stop the batch.
  EXPECT_EQ(outcomes[0]["wrote"], true);
}

TEST_F(InPlaceSidecars, RescanClearsOnlySidecarsWrittenInPlaceWhoseSourcesChanged) {
  write();
  const std::string portrait_tagged = read_file(photos / "portrait.xmp");
  // Writing the sidecars must not itself count as a change to their photos.
  EXPECT_EQ(rescan(), OrderedJson::array()) << "nothing changed yet";

  // The portrait's bytes serve as a real image with different content.
  write_file(photos / "Trip/IMG_5910.jpg", read_file(photos / "portrait.jpg"));
  // Read before the rescan, which rewrites the file. The backup made by clearing must equal this
  // tagged text, not the original sidecar.
  const std::string tagged = read_file(photos / "Trip/IMG_5910.XMP");
  const OrderedJson outcomes = rescan();

  ASSERT_EQ(outcomes.size(), 1u) << outcomes.dump();
  EXPECT_EQ(outcomes[0]["relative_path"], "Trip/IMG_5910.jpg");
  EXPECT_EQ(outcomes[0]["wrote"], true);
  EXPECT_EQ(read_file(outcomes[0]["backup_path"].get<std::string>()), tagged);
  const std::string cleared = read_file(photos / "Trip/IMG_5910.XMP");
  // Clearing takes out the added fields but leaves keywords that did not come from the review.
  EXPECT_EQ(cleared.find("Vantrel"), std::string::npos);
  EXPECT_NE(cleared.find("Alvin the Squirrel"), std::string::npos);
  EXPECT_EQ(read_file(photos / "portrait.xmp"), portrait_tagged);
  EXPECT_EQ(store.recent_events()[0]["kind"], "sidecars_invalidated");
  // Done once: the next rescan has nothing left to clear.
  EXPECT_EQ(rescan(), OrderedJson::array());

  // A sidecar that carries our fields but was never written in place is not ours to change.
  write_file(photos / "portrait.jpg", "changed portrait");
  // The tagged sidecar stays on disk while its write record goes. The photo has changed too, so
  // the missing record is what keeps the rescan from touching the file.
  store.connection([&](Connection& db) { db.run("DELETE FROM sidecar_writes"); });
  EXPECT_EQ(rescan(), OrderedJson::array());
  EXPECT_EQ(read_file(photos / "portrait.xmp"), portrait_tagged);
}

TEST_F(InPlaceSidecars, RefusesWhatCannotBeWritten) {
  const std::vector<PhotoRow> reviewed = store.photos(library);
  TempFolder other_folder;
  write_file(other_folder / "a.jpg", read_file(photos / "portrait.jpg"));
  const std::string other = store.add_folder(other_folder.path())["id"];
  std::vector<PhotoRow> mixed = reviewed;
  mixed.push_back(store.photos(other).front());
  // Set on this copy and not in the store, so the row passes as reviewed and the call gets as far
  // as the one-folder check. The next line reads the store again and still gets an unreviewed row.
  mixed.back().status = PhotoStatus::kComplete;
  std::vector<PhotoRow> unreviewed = {store.photos(other).front()};

  struct Case {
    std::vector<PhotoRow> photos;
    std::string profile, policy, error;
  };
  // Each case has one fault, so its message can be tied to a single check.
  for (const Case& test : std::vector<Case>{
           {{}, "standard", "preserve", "Choose reviewed photos to write sidecars for."},
           {unreviewed, "standard", "preserve", "Choose reviewed photos to write sidecars for."},
           {mixed, "standard", "preserve",
            "Choose one source photo folder at a time for writing sidecars."},
           {reviewed, "lightroom", "preserve",
            "Choose the Capture One or Standard sidecar profile."},
           {reviewed, "standard", "keep", "Choose to preserve or replace existing color labels."},
       }) {
    EXPECT_EQ(
        refusal([&] { write_sidecars_in_place(store, test.photos, test.profile, test.policy); }),
        test.error);
  }
  // The reviewed rows could have been written, so an unchanged squirrel sidecar and no portrait
  // sidecar show that the profile, policy and folder checks come before the first write.
  EXPECT_EQ(read_file(photos / "Trip/IMG_5910.XMP"), original);
  EXPECT_FALSE(fs::exists(photos / "portrait.xmp"));
}

}  // namespace
}  // namespace companion
