// Writing verdicts into the sidecars beside the photos, over real loopback HTTP against the real
// companion: the typed confirmation, the answer's outcomes and backup folder, and a rescan that
// takes the verdict out again once the photo's bytes changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "companion/catalog/store.h"
#include "tests/support/companion_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// The store writes a finished verdict straight into the workspace, and the companion then serves
// that same workspace over HTTP. The steps depend on each other: refusals come first because they
// must leave the sidecar untouched, and the rescan needs a verdict already written.
TEST(SidecarRoutes, WriteOnlyWhenConfirmedThenRescanClearsAChangedPhoto) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
  TempFolder temp;
  const fs::path workspace = temp / "workspace";
  const fs::path photos = temp / "photos";
  fs::create_directories(photos);
  fs::copy_file(testing_support::fixtures() / "xmp/IMG_5910.jpg", photos / "IMG_5910.jpg");
  fs::copy_file(testing_support::fixtures() / "xmp/IMG_5910.xmp", photos / "IMG_5910.xmp");
  const std::string original = read_file(photos / "IMG_5910.xmp");
  std::string library, photo;
  {
    // The inner block closes this store before the companion starts on the same workspace, so the
    // verdict reaches the companion only through what was saved on disk.
    Store store(workspace);
    library = store.add_folder(photos)["id"];
    photo = store.photos(library).front().id;
    const Json verdict = {{"focus", "sharp"},
                          {"blur_type", "none"},
                          {"reason", "Eyes are crisp."},
                          {"model", "vision-7"},
                          {"prompt_version", "p-3"},
                          {"assessed_at", "2025-03-14T09:26:53Z"},
                          {"subjects", Json::array()},
                          {"keywords", {"squirrel"}}};
    ASSERT_TRUE(store.update(photo, {{"result", verdict},
                                     {"first_result", verdict},
                                     {"status", status_name(PhotoStatus::kComplete)}}));
  }
  Companion companion({}, {}, workspace);
  const Json selection = {{"ids", {photo}}};

  // Json() is null and stands for leaving the field out. The other two differ from WRITE in case
  // and by a trailing space, so the match must be exact, with neither folding nor trimming.
  for (const Json& confirmation : {Json(), Json("write"), Json("WRITE ")}) {
    Json body = selection;
    if (!confirmation.is_null()) body["confirmation"] = confirmation;
    const auto refused = companion.post("/api/sidecars/write", body);
    EXPECT_EQ(refused.status, 400) << confirmation;
    EXPECT_EQ(refused.error(), "Type WRITE to confirm changing the sidecars beside your photos.");
  }
  EXPECT_EQ(read_file(photos / "IMG_5910.xmp"), original);

  Json body = selection;
  body["confirmation"] = "WRITE";
  const auto written = companion.post("/api/sidecars/write", body);
  ASSERT_EQ(written.status, 200) << written.body;
  const Json answer = written.json();
  // The answer reports resolved paths. Without canonical, a temp folder reached through a symlink
  // would fail the string comparison although it is the same folder.
  const fs::path backups = fs::canonical(workspace) / "sidecar-backups" / library;
  EXPECT_EQ(answer["backup_folder"], backups.string());
  ASSERT_EQ(answer["outcomes"].size(), 1u);
  const Json outcome = answer["outcomes"][0];
  EXPECT_EQ(outcome["path"], (fs::canonical(photos) / "IMG_5910.xmp").string());
  EXPECT_EQ(outcome["wrote"], true);
  EXPECT_EQ(outcome["photo_id"], photo);
  EXPECT_EQ(outcome["relative_path"], "IMG_5910.jpg");
  // The backup must hold the bytes from before the write, which is why the original was read at
  // the start.
  EXPECT_EQ(read_file(outcome["backup_path"].get<std::string>()), original);
  EXPECT_NE(read_file(photos / "IMG_5910.xmp").find("<vtl:focus>sharp</vtl:focus>"),
            std::string::npos);

  // The name stays and only the bytes change, so the rescan has to notice the content; the verdict
  // described the former picture.
  write_file(photos / "IMG_5910.jpg", "a different photo now");
  const auto rescan = companion.post("/api/folder", {{"path", photos.string()}});
  ASSERT_EQ(rescan.status, 200) << rescan.body;
  const Json cleared = rescan.json()["sidecars_invalidated"];
  ASSERT_EQ(cleared.size(), 1u) << rescan.body;
  EXPECT_EQ(cleared[0]["wrote"], true);
  // Searching for the bare prefix catches any leftover element that opens with it, not just the
  // focus one checked above.
  EXPECT_EQ(read_file(photos / "IMG_5910.xmp").find("<vtl:"), std::string::npos);
}

}  // namespace
}  // namespace companion
