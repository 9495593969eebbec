/*
 * Exercises the making, caching and refusing of thumbnails and large previews, and the checked
 * decode beneath them. The tests start from one fixture photo, scanned into a catalog row that
 * carries its hashes; preview() takes that row and keeps its JPEG in the workspace under the row's
 * id. They then change the photo, the cache folders or the free decode budget, and look at the
 * refusal and at what is left on disk. The row must be taken before the photo is changed, since
 * its hashes are what a change is measured against. The decode budget is shared beyond one test,
 * so grants taken from it have to be given back.
 */
#include "companion/review/previews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "companion/files/files.h"
#include "companion/review/decode_budget.h"
#include "companion/review/native_frame.h"
#include "companion/review/source_check.h"
#include "tests/support/dng.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/jpeg_layout.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/decode.h"
#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/inventory.h"

namespace companion {
namespace {

using testing_support::refusal;

namespace fs = std::filesystem;
using testing_support::fixtures;
using testing_support::read_file;
using testing_support::write_file;

// Hidden files count too, so a temporary file left beside a preview shows up in the number. A
// folder that does not exist throws rather than counting as 0.
size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set; fixtures are needed";
    fs::create_directories(photos_);
    fs::copy_file(fixtures() / "orientation" / "Landscape_1.jpg", photos_ / "frame.jpg");
    // Taken once, before the test body runs, so row_ keeps the hashes of this copy even after a
    // test replaces frame.jpg.
    row_ = row_for("frame.jpg");
  }

  // The catalog row of the photo `relative` in the photo folder, with its current hashes.
  PhotoRow row_for(const std::string& relative) {
    for (const vantrel::InventoryRecord& record : vantrel::inventory(photos_)) {
      if (record.relative_path != relative) continue;
      PhotoRow row;
      // The id comes from the name and not the contents: 64 lowercase hex digits that stay the
      // same when the photo's bytes change, so the cached file's name does too.
      row.id = vantrel::sha256_hex("photo " + relative);
      row.root = photos_.string();
      row.photo = record;
      row.source_hashes = Json(source_hashes(photos_, record));
      return row;
    }
    // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with a row
    // whose id is empty.
    ADD_FAILURE() << "no photo " << relative;
    return {};
  }

  fs::path cached(const std::string& folder) const {
    return workspace_ / folder / (row_.id + ".jpg");
  }

  // The order of these members matters: photos_ and workspace_ are paths inside temp_, and store_
  // opens workspace_. Destruction runs backwards, so the store goes before the folder it lives in.
  testing_support::TempFolder temp_;
  fs::path photos_ = temp_ / "photos";
  fs::path workspace_ = temp_ / "workspace";
  Store store_{workspace_};
  PhotoRow row_;
};

TEST_F(Previews, MadeOnceThenServedFromTheFile) {
  const std::string thumbnail = preview(store_, row_);
  const auto layout = testing_support::jpeg_layout(thumbnail);
  // Both sizes keep the photo's 3:2 shape: 480 * 2 / 3 is 320, and 1600 * 2 / 3 is 1066.7, rounded
  // to 1067 for the large preview below.
  EXPECT_EQ(layout.width, 480);
  EXPECT_EQ(layout.height, 320);
  EXPECT_TRUE(testing_support::is_plain_baseline_444(layout));
  EXPECT_EQ(read_file(cached("thumbnails")), thumbnail);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 1u);

  const std::string large = preview(store_, row_, true);
  EXPECT_EQ(testing_support::jpeg_layout(large).width, 1600);
  EXPECT_EQ(testing_support::jpeg_layout(large).height, 1067);
  EXPECT_EQ(read_file(cached("previews")), large);

  // With the photo gone, the cached files are still served: nothing is decoded or checked.
  fs::remove(photos_ / "frame.jpg");
  EXPECT_EQ(preview(store_, row_), thumbnail);
  EXPECT_EQ(preview(store_, row_, true), large);
}

TEST_F(Previews, ChangedOrMissingPhotosWriteNothing) {
  write_file(photos_ / "frame.jpg", read_file(fixtures() / "orientation" / "Landscape_2.jpg"));
  EXPECT_EQ(refusal<vantrel::ValidationError>([&] { preview(store_, row_); }),
            "This photo changed. Rescan its folder to refresh the preview.");
  fs::remove(photos_ / "frame.jpg");
  EXPECT_EQ(refusal<vantrel::FileSafetyError>([&] { preview(store_, row_, true); }),
            "File is missing: frame.jpg");

  // A photo whose paired file changed is refused too, though its own bytes are as scanned.
  fs::copy_file(fixtures() / "orientation" / "Landscape_3.jpg", photos_ / "pair.jpg");
  write_file(photos_ / "pair.dng", testing_support::dng_bytes({64, 48}));
  PhotoRow pair;
  for (const vantrel::InventoryRecord& record : vantrel::inventory(photos_)) {
    // The RAW and the JPEG share a stem and are scanned as one record with two source paths, which
    // is how the pair is found whichever file gives it its relative_path.
    if (record.source_paths.size() == 2) pair = row_for(record.relative_path);
  }
  ASSERT_FALSE(pair.id.empty()) << "the RAW and its JPEG are one photo";
  // Picks the file that is not the record's main one, so the refusal must come from checking the
  // partner's hash as well.
  const std::string other = pair.photo["relative_path"] == "pair.jpg" ? "pair.dng" : "pair.jpg";
  write_file(photos_ / other, "edited elsewhere");
  EXPECT_EQ(refusal<vantrel::ValidationError>([&] { preview(store_, pair); }),
            "This photo changed. Rescan its folder to refresh the preview.");

  write_file(photos_ / "clip.heic", "not decoded");
  PhotoRow unsupported = row_for("clip.heic");
  ASSERT_TRUE(unsupported.photo.contains("ingest_error"));
  // The scan already recorded why this file cannot be used, and preview() repeats that reason word
  // for word.
  EXPECT_EQ(refusal<vantrel::ImageLoadError>([&] { preview(store_, unsupported); }),
            unsupported.photo["ingest_error"].get<std::string>());
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 0u);
  EXPECT_EQ(entries_in(workspace_ / "previews"), 0u);
}

TEST_F(Previews, OnlyTheScannedBytesAreDecoded) {
  const std::string changed = "This photo changed. Rescan its folder to refresh the preview.";
  const std::string scanned = testing_support::read_file(photos_ / "frame.jpg");
  const vantrel::RgbImage original = testing_support::read_photo(photos_ / "frame.jpg");
  // An edge of 0 asks for the full size. With THUMBNAIL_EDGE the image comes back smaller, while
  // `full` still reports the original dimensions.
  const vantrel::ReducedImage full = decode_checked_primary(row_, 0, {}, changed);
  EXPECT_EQ(full.image.pixels, original.pixels);
  const vantrel::ReducedImage reduced = decode_checked_primary(row_, THUMBNAIL_EDGE, {}, changed);
  EXPECT_EQ(reduced.full.width, original.width);
  EXPECT_EQ(reduced.full.height, original.height);
  EXPECT_LT(reduced.image.width, original.width);

  // What stands under the name now, and how each is refused: nothing that is not the scanned
  // bytes is decoded, and nothing blocks.
  fs::copy_file(fixtures() / "orientation" / "Portrait_1.jpg", temp_ / "outside.jpg");
  fs::rename(photos_ / "frame.jpg", temp_ / "kept.jpg");
  // The link leads to a real photo, so it is refused for being a link and not for failing to
  // decode.
  fs::create_symlink(temp_ / "outside.jpg", photos_ / "frame.jpg");
  EXPECT_EQ(
      refusal<vantrel::FileSafetyError>([&] { decode_checked_primary(row_, 0, {}, changed); }),
      "Symbolic links and reparse points are skipped: frame.jpg");
  fs::remove(photos_ / "frame.jpg");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((photos_ / "frame.jpg").c_str(), 0600), 0);
  EXPECT_EQ(refusal<vantrel::FileSafetyError>([&] { preview(store_, row_); }),
            "Not a regular file: frame.jpg");
  struct Replacement {
    const char* what;
    std::string bytes;
  };
  const std::vector<Replacement> replacements = {
      {"another photo", testing_support::read_file(temp_ / "outside.jpg")},
      {"bytes that do not decode", "not a photo"},
      {"the scanned photo cut short", scanned.substr(0, scanned.size() / 2)},
      // Decodes to the very same pixels, yet is not the file the scan saw.
      {"the scanned photo with bytes after its end", scanned + "appended"},
  };
  for (const Replacement& replacement : replacements) {
    SCOPED_TRACE(replacement.what);
    // On the first round the FIFO still stands under this name; opening it for writing would wait
    // for a reader.
    fs::remove(photos_ / "frame.jpg");
    write_file(photos_ / "frame.jpg", replacement.bytes);
    // Both the full and the reduced decode must notice the change, even where the replacement
    // decodes without trouble.
    for (int max_edge : {0, THUMBNAIL_EDGE}) {
      EXPECT_EQ(refusal<vantrel::ValidationError>(
                    [&] { decode_checked_primary(row_, max_edge, {}, changed); }),
                changed);
    }
  }
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 0u);
}

TEST_F(Previews, LinksAreRefused) {
  write_file(temp_ / "elsewhere.jpg", "planted");
  // The link sits exactly where the large preview is cached, so reading must not serve its target
  // and saving must not write through it.
  fs::create_symlink(temp_ / "elsewhere.jpg", cached("previews"));
  const std::string refused = "A preview cannot be a symbolic link.";
  EXPECT_EQ(refusal<vantrel::ValidationError>([&] { preview(store_, row_, true); }), refused);
  EXPECT_EQ(
      refusal<vantrel::ValidationError>([&] { save_preview(store_, row_.id, "jpeg", "previews"); }),
      refused);
  EXPECT_EQ(read_file(temp_ / "elsewhere.jpg"), "planted");

  // Now the folder itself is the link. Reading and saving refuse it with different messages, and
  // the empty target shows that nothing was written through it.
  fs::remove_all(workspace_ / "thumbnails");
  fs::create_directory(temp_ / "other");
  fs::create_directory_symlink(temp_ / "other", workspace_ / "thumbnails");
  EXPECT_EQ(refusal<vantrel::ValidationError>([&] { preview(store_, row_); }), refused);
  EXPECT_EQ(refusal<vantrel::ValidationError>(
                [&] { save_preview(store_, row_.id, "jpeg", "thumbnails"); }),
            "The preview folder changed.");
  EXPECT_EQ(entries_in(temp_ / "other"), 0u);
}

TEST_F(Previews, SaveChecksTheAddressAndCleansUp) {
  const std::string upper = "ABCDEF" + row_.id.substr(6);
  // Each address has a single fault: capital letters, a folder that holds no previews, 63 digits
  // instead of 64, and a path step. The first and last are still 64 characters long, so a check of
  // length alone would let them pass.
  for (const auto& [identifier, folder] :
       {std::pair{upper, std::string("previews")}, std::pair{row_.id, std::string("logs")},
        std::pair{row_.id.substr(1), std::string("thumbnails")},
        std::pair{"../" + row_.id.substr(3), std::string("previews")}}) {
    EXPECT_EQ(refusal<vantrel::ValidationError>(
                  [&] { save_preview(store_, identifier, "jpeg", folder); }),
              "Invalid preview address.")
        << identifier << " in " << folder;
  }

  // A leftover temporary file of this thread fails one write and is removed with it.
  std::ostringstream thread;
  // The temporary name contains the id of the saving thread, so the leftover is in the way only if
  // the save below runs on this same thread.
  thread << std::this_thread::get_id();
  write_file(workspace_ / "previews" / ("." + row_.id + "." + thread.str() + ".tmp"), "old");
  EXPECT_NE(refusal<vantrel::ValidationError>(
                [&] { save_preview(store_, row_.id, "first", "previews"); }),
            "");
  EXPECT_EQ(entries_in(workspace_ / "previews"), 0u);
  save_preview(store_, row_.id, "second", "previews");
  EXPECT_EQ(read_file(cached("previews")), "second");
  EXPECT_EQ(fs::status(cached("previews")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Concurrent writers of one file: the survivor is whole, no temporary file remains.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::thread first([&] {
    for (int i = 0; i < 50; ++i) save_preview(store_, row_.id, a, "previews");
  });
  for (int i = 0; i < 50; ++i) save_preview(store_, row_.id, b, "previews");
  first.join();
  const std::string survivor = read_file(cached("previews"));
  EXPECT_TRUE(survivor == a || survivor == b);
  EXPECT_EQ(entries_in(workspace_ / "previews"), 1u);
}

// Thumbnails, large previews and the loupe's frames draw from the one decode budget: a request
// waits for room rather than decoding beside what the budget already pays for, and the frames
// the loupe keeps are let go of when a decode needs their room.
TEST_F(Previews, ImagesShareTheOneDecodeBudget) {
  DecodeBudget& budget = decode_budget();
  // Takes the whole budget without waiting, so the preview below finds no room and has to queue
  // until this grant is reset.
  std::optional<DecodeBudget::Grant> everything =
      budget.take(budget.capacity(), std::chrono::milliseconds(0));
  std::string thumbnail;
  std::thread request([&] { thumbnail = preview(store_, row_); });
  ASSERT_TRUE(testing_support::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(fs::exists(cached("thumbnails")));
  everything.reset();
  // The join comes before `thumbnail` is read, because the other thread writes it.
  request.join();
  EXPECT_EQ(read_file(cached("thumbnails")), thumbnail);

  std::shared_ptr<const vantrel::RgbImage> frame = native_frame(row_);
  EXPECT_GE(budget.in_use(), frame->pixels.size());
  // Compares pointers, not pixels: the second call must return the very frame that was kept.
  EXPECT_EQ(native_frame(row_), frame);  // kept for the next window
  frame.reset();
  // With no time to wait, the whole capacity can be granted only if the kept frame gives up its
  // share at once. The 0 in use afterwards shows that its grant was returned too.
  everything = budget.take(budget.capacity(), std::chrono::milliseconds(0));
  everything.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace companion
