/*
 * Runs Store::add_folder on real files and checks that the catalog follows the folder without
 * losing reviews. The main test changes one folder step by step and compares the returned summary,
 * the photo rows and the scan event after each scan, so each step depends on the state left by the
 * ones before. The other tests cover folders that must be refused, a file rewritten while it is
 * being hashed, camera facts and progress counts. A scan listener may be called from several
 * threads, which shapes the tests that pass one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companion/catalog/store.h"
#include "companion/core/errors.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"
#include "vantrel/file_read.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_file;

// Every catalog row as text, to compare the whole catalog before and after.
std::string catalog_dump(Store& store) {
  // Rows are ordered by their first column, so two dumps of an unchanged catalog are equal text.
  return store.connection([](Connection& db) {
    std::string dump;
    for (const char* table : {"libraries", "photos", "events"}) {
      Statement rows = db.query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
      while (rows.step()) {
        for (int c = 0; c < rows.column_count(); ++c) dump += rows.text(c) + "|";
        dump += "\n";
      }
    }
    return dump;
  });
}

// The photo (active or not) whose primary source is `path`.
PhotoRow row_at(Store& store, const std::string& path) {
  // A path can match more than one row. Sorting by active in descending order prefers the row that
  // is present in the folder over an inactive one.
  const std::string id = store.connection([&](Connection& db) {
    Statement row =
        db.query("SELECT id FROM photos WHERE relative_path = ? ORDER BY active DESC", path);
    return row.step() ? row.text("id") : std::string();
  });
  return store.photo(id);
}

// What one photo's row must look like after a step. Steps list only the photos they are about.
struct PhotoState {
  std::string path;
  std::string status;
  int64_t revision;
  int64_t active;
  bool reviewed;  // result and edits still there
};

// Each step alters the folder or the rows, scans once and compares. The store and folder are
// shared by all steps, so their order matters.
TEST(Scan, BringsTheCatalogInLineStepByStep) {
  TempFolder workspace;
  TempFolder photos;
  Store store(workspace.path());
  // One change followed by one scan. The three numbers are the expected new, changed and found
  // photos, and check holds extra tests that run last, by default none.
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t added, changed, found;
    std::vector<PhotoState> expected;
    std::vector<std::string> vanished;
    std::function<void()> check = [] {};
  };
  // The first scan finds 3 photos in 4 files, because b.CR2 and b.JPG pair up with the RAW as
  // primary. In the last step the rename counts as one new photo and one vanished: a2.jpg starts
  // at revision 0, and the a.jpg row stays behind as inactive.
  const std::vector<Step> steps = {
      {"first scan",
       [&] {
         write_file(photos / "a.jpg", "a");
         write_file(photos / "b.CR2", "raw");
         write_file(photos / "b.JPG", "jpeg");
         write_file(photos / "c.heic", "heif");
       },
       3,
       0,
       3,
       {{"a.jpg", "ready", 0, 1, false},
        {"b.CR2", "ready", 0, 1, false},
        {"c.heic", "unsupported", 0, 1, false}}},
      {"reviewed, then scanned again unchanged",
       [&] {
         // Storing a review through update raises the revision from 0 to 1. The rescan that
         // follows must keep it at 1.
         store.update(row_at(store, "a.jpg").id, {{"status", "complete"},
                                                  {"result", {{"focus", "sharp"}}},
                                                  {"edits", {{"focus", "uncertain"}}}});
         store.update(row_at(store, "b.CR2").id,
                      {{"status", "complete"}, {"result", {{"focus", "sharp"}}}});
         const std::string id = row_at(store, "a.jpg").id;
         write_file(store.root() / "thumbnails" / (id + ".jpg"));
         write_file(store.root() / "previews" / (id + ".jpg"));
       },
       0,
       0,
       3,
       {{"a.jpg", "complete", 1, 1, true},
        {"b.CR2", "complete", 1, 1, true},
        {"c.heic", "unsupported", 0, 1, false}}},
      {"touched only",
       [&] {
         // Only the modification time moves. The bytes are the same, so the photo does not count
         // as changed and keeps its review.
         fs::last_write_time(photos / "a.jpg",
                             fs::last_write_time(photos / "a.jpg") + std::chrono::hours(1));
       },
       0,
       0,
       3,
       {{"a.jpg", "complete", 1, 1, true}},
       {},
       [&] {  // the fresh modification time reached the record
         struct stat info;
         ASSERT_EQ(::stat((photos / "a.jpg").c_str(), &info), 0);
         // Seconds are widened to 64 bits before being multiplied. For example, 2 seconds and 5
         // nanoseconds give 2000000005.
         EXPECT_EQ(row_at(store, "a.jpg").photo["stat_meta"][0]["mtime_ns"],
                   int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec);
       }},
      {"bytes rewritten",
       [&] { write_file(photos / "a.jpg", "A"); },
       0,
       1,
       3,
       {{"a.jpg", "ready", 2, 1, false}, {"b.CR2", "complete", 1, 1, true}}},
      {"vanished",
       [&] {
         // Both files of the pair go, so the whole photo vanishes. Its row turns inactive but
         // keeps its review and revision.
         fs::remove(photos / "b.CR2");
         fs::remove(photos / "b.JPG");
       },
       0,
       0,
       2,
       {{"b.CR2", "complete", 1, 0, true}},
       {"b.CR2"}},
      {"returned with the same bytes",
       [&] {
         // With the same bytes back, the old row becomes active again with its review and counts
         // as neither new nor changed.
         write_file(photos / "b.CR2", "raw");
         write_file(photos / "b.JPG", "jpeg");
       },
       0,
       0,
       3,
       {{"b.CR2", "complete", 1, 1, true}}},
      {"renamed",
       [&] { fs::rename(photos / "a.jpg", photos / "a2.jpg"); },
       1,
       0,
       3,
       {{"a.jpg", "ready", 2, 0, false}, {"a2.jpg", "ready", 0, 1, false}},
       {"a.jpg"}},
  };
  // A library's id is the first 24 hex digits of the SHA-256 of its folder path, so scanning the
  // same folder again meets the same library.
  const std::string library_id = vantrel::sha256_hex(photos.path().string()).substr(0, 24);
  std::string first_created;
  int scans = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const OrderedJson result = store.add_folder(photos.path());
    ++scans;
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(result.dump(), OrderedJson({{"id", library_id},
                                          {"name", photos.path().filename().string()},
                                          {"root", photos.path().string()},
                                          {"new", step.added},
                                          {"changed", step.changed},
                                          {"photos", step.found},
                                          {"vanished", step.vanished.size()},
                                          {"vanished_paths", step.vanished}})
                                 .dump());
    for (const PhotoState& want : step.expected) {
      SCOPED_TRACE(want.path);
      const PhotoRow row = row_at(store, want.path);
      EXPECT_EQ(status_name(row.status), want.status);
      EXPECT_EQ(row.revision, want.revision);
      EXPECT_EQ(row.active, want.active);
      EXPECT_EQ(row.result.is_null(), !want.reviewed);
      EXPECT_EQ(row.library_id, library_id);
      // The row id hashes the library id together with the id inside the photo record, which ties
      // it to one library.
      EXPECT_EQ(row.id, vantrel::sha256_hex(library_id + row.photo["id"].get<std::string>()));
    }
    const OrderedJson libraries = store.libraries();
    ASSERT_EQ(libraries.size(), 1u);
    // The creation time is taken from the first scan, and later scans must not overwrite it.
    if (first_created.empty()) first_created = libraries[0]["created"];
    EXPECT_EQ(libraries[0]["created"], first_created);
    // Events come newest first, so index 0 belongs to the scan just made.
    const OrderedJson event = store.recent_events()[0];
    EXPECT_EQ(event["kind"], "scan");
    EXPECT_EQ(event["detail"], Json({{"library_id", library_id},
                                     {"new", step.added},
                                     {"changed", step.changed},
                                     {"total", step.found},
                                     {"vanished", step.vanished.size()},
                                     {"vanished_paths", step.vanished}}));
    step.check();
  }
  // Each of the seven scans logs exactly one event, including those that found nothing new. The
  // camera count that follows is 4 because a.jpg and a2.jpg have separate rows beside b.CR2 and
  // c.heic.
  EXPECT_EQ(store.recent_events().size(), static_cast<size_t>(scans));
  // Every photo ever found has its camera facts (none, for these files) on record.
  EXPECT_EQ(store.connection(
                [](Connection& db) { return db.scalar("SELECT COUNT(*) FROM photo_camera"); }),
            4);

  // The unsupported photo keeps its message; the changed one lost its evidence files and edits.
  EXPECT_EQ(row_at(store, "c.heic").error.substr(0, 41),
            ".HEIC is not supported by this decoder. E");
  // This row is inactive since the rename, but its columns still show what the rewrite cleared.
  const PhotoRow a = row_at(store, "a.jpg");
  EXPECT_EQ(a.edits, Json::object());
  EXPECT_FALSE(fs::exists(store.root() / "thumbnails" / (a.id + ".jpg")));
  EXPECT_FALSE(fs::exists(store.root() / "previews" / (a.id + ".jpg")));
}

// A photo folder may not be the workspace, lie inside it or contain it.
TEST(Scan, RefusesTheWorkspaceAndFoldersAroundIt) {
  TempFolder parent;
  Store store(parent / "workspace");
  fs::create_directories(store.root() / "inside");
  for (const fs::path& folder : {store.root(), store.root() / "inside", parent.path()}) {
    try {
      store.add_folder(folder);
      // Reached only if add_folder accepts the folder. It records the failure without throwing, so
      // the loop goes on to the next one.
      ADD_FAILURE() << folder;
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Choose a photo folder separate from the companion workspace.");
    }
  }
  EXPECT_THROW(store.add_folder(parent / "missing"), ValidationError);
  // None of the refused folders may leave a library row behind.
  EXPECT_TRUE(store.libraries().empty());
}

// A scan that fails halfway must not keep any part of its work.
TEST(Scan, FileRewrittenMidHashLeavesTheCatalogAsItWas) {
  TempFolder workspace;
  TempFolder photos;
  Store store(workspace.path());
  const std::string three_pieces(3 * vantrel::CHUNK_SIZE, 'r');
  write_file(photos / "big.CR2", three_pieces);
  store.add_folder(photos.path());
  // One byte differs and the size is the same. Together with new.jpg this gives the second scan
  // both a changed and a new photo that it could wrongly save.
  write_file(photos / "big.CR2", std::string(three_pieces).replace(0, 1, "s"));  // changed
  write_file(photos / "new.jpg", "new");
  const std::string before = catalog_dump(store);

  // The rewrite lands after the first piece of the large file was hashed. Only one thread can
  // be in that file, and the listener runs on it.
  std::once_flag rewrite;
  try {
    store.add_folder(photos.path(), [&](const ScanCounts& counts) {
      // new.jpg adds only 3 bytes, so the total reaches a full piece only once part of the large
      // file has been hashed.
      if (counts.bytes_hashed >= static_cast<int64_t>(vantrel::CHUNK_SIZE)) {
        // The condition stays true on later calls, which may come from other threads, so call_once
        // limits the rewrite to one. The file shrinks from three pieces to 5 bytes.
        std::call_once(rewrite, [&] { write_file(photos / "big.CR2", "short"); });
      }
    });
    ADD_FAILURE() << "the rewritten file was accepted";
  } catch (const FileSafetyError& error) {
    EXPECT_EQ(std::string(error.what()), "Source changed during checksum: big.CR2");
  }
  // Equal dumps mean no row for new.jpg, no update to big.CR2 and no scan event.
  EXPECT_EQ(catalog_dump(store), before);
}

// Facts are read from each photo's primary source as it is hashed: a RAW paired with a JPEG
// gives the RAW's, a file that is no image gives none.
TEST(Scan, RecordsTheCameraFactsOfEachPrimary) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set";
  TempFolder workspace;
  TempFolder photos;
  Store store(workspace.path());
  // The same DNG is stored once beside a JPEG and once alone, so the paired photo can be held to
  // the same answer as the single one.
  fs::copy_file(testing_support::fixtures() / "raw" / "colorchart.dng", photos / "pair.dng");
  fs::copy_file(testing_support::fixtures() / "photos" / "hopper.jpg", photos / "pair.jpg");
  fs::copy_file(testing_support::fixtures() / "raw" / "colorchart.dng", photos / "alone.dng");
  write_file(photos / "text.jpg", "not a photo");
  store.add_folder(photos.path());
  for (const char* primary : {"pair.dng", "alone.dng"}) {
    SCOPED_TRACE(primary);
    EXPECT_EQ(row_at(store, primary).camera.make, "Canon");
  }
  // A file that cannot be read as an image is still cataloged, with empty camera facts.
  EXPECT_EQ(row_at(store, "text.jpg").camera, vantrel::CameraFacts{});
}

// Checks that the final counts match the files exactly and that the listener was called often
// enough on the way.
TEST(Scan, ReportsProgressToTheEnd) {
  TempFolder workspace;
  TempFolder photos;
  Store store(workspace.path());
  for (int i = 0; i < 40; ++i) write_file(photos / ("IMG_" + std::to_string(i) + ".jpg"), "12345");
  // One byte more than a piece forces this file to be hashed in two.
  write_file(photos / "large.jpg", std::string(vantrel::CHUNK_SIZE + 1, 'x'));
  ScanProgress progress;
  progress.begin();
  // The listener can run on several threads at once, so the plain counter needs a lock.
  std::mutex readings_lock;
  int readings = 0;
  const ScanListener record = progress.listener();
  store.add_folder(photos.path(), [&](const ScanCounts& counts) {
    record(counts);
    std::scoped_lock hold(readings_lock);
    ++readings;
  });
  // Ending clears the running flag but leaves the counts readable.
  progress.end();
  const int64_t bytes = 40 * 5 + vantrel::CHUNK_SIZE + 1;
  EXPECT_EQ(progress.to_json(), Json({{"running", false},
                                      {"photos", 41},
                                      {"photos_hashed", 41},
                                      {"bytes", bytes},
                                      {"bytes_hashed", bytes}}));
  // There are 41 photos and 42 pieces: one for each of the 40 small files and two for the large
  // one. With the opening totals that makes at least 84 calls, and more are allowed.
  EXPECT_GE(readings, 1 + 41 + 42);  // totals, each piece, each photo
}

}  // namespace
}  // namespace companion
