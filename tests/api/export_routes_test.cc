// Showing a finished export in the desktop's file manager, over real loopback HTTP against the
// real companion: the desktop here is a throwaway XDG data and configuration home whose
// default handler of folders is a script that records what it was started with. GIO hands the
// folder's file:// URI to the handler's "%u", which passes a local file on as its path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "companion/catalog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// A desktop whose folder handler appends the folder it is started with to "opened.txt".
struct RecordingDesktop {
  explicit RecordingDesktop(const fs::path& home) : home(home) {
    const fs::path script = home / "record-folder.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(home / "data/applications/ombriel-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;\n");
    write_file(home / "config/mimeapps.list",
               "[Default Applications]\ninode/directory=ombriel-test-recorder.desktop\n");
    fs::create_directories(home / "empty");
  }

  // The environment that makes it the companion's desktop, and only it.
  std::map<std::string, std::string> environment() const {
    return {{"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_DIRS", (home / "empty").string()},
            {"XDG_CONFIG_DIRS", (home / "empty").string()},
            {"XDG_CURRENT_DESKTOP", ""}};
  }

  fs::path home;
  fs::path opened = home / "opened.txt";
};

TEST(ExportRoutes, OpensOnlyAFinishedExportInTheFileManager) {
  if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
  TempFolder temp;
  const fs::path workspace = temp / "workspace";
  const fs::path photos = temp / "photos";
  fs::create_directories(photos);
  fs::copy_file(testing_support::fixtures() / "photos/hopper.jpg", photos / "portrait.jpg");
  std::string photo;
  {
    Store store(workspace);
    const std::string library = store.add_folder(photos)["id"];
    photo = store.photos(library).front().id;
    const Json verdict = testing_support::review_result("sharp", "A portrait", {"portrait"});
    ASSERT_TRUE(store.update(photo, {{"result", verdict},
                                     {"first_result", verdict},
                                     {"status", status_name(PhotoStatus::kComplete)}}));
  }
  const RecordingDesktop desktop(temp / "desktop");
  Companion companion({}, desktop.environment(), workspace);

  auto refused = [&](const Json& body) {
    const auto answer = companion.post("/api/export/open", body);
    EXPECT_EQ(answer.status, 404) << body;
    return answer.error();
  };
  // Nothing was exported yet: no folder at all may be opened, however it is named.
  for (const Json& body : {Json::object(), Json{{"directory", photos.string()}},
                           Json{{"directory", "/"}}, Json{{"directory", 7}}}) {
    EXPECT_EQ(refused(body), "That folder is not an export of this companion.") << body;
  }

  const auto exported = companion.post(
      "/api/export",
      {{"ids", {photo}}, {"destination", (temp / "exports").string()}, {"profile", "standard"}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string directory = exported.json()["directory"];
  // Only the folder as the export recorded it: not a path that merely leads there.
  for (const std::string& other :
       {directory + "/", directory + "/xmp", directory + "/..", (temp / "exports").string()}) {
    EXPECT_EQ(refused({{"directory", other}}), "That folder is not an export of this companion.")
        << other;
  }
  EXPECT_FALSE(fs::exists(desktop.opened));

  const auto opened = companion.post("/api/export/open", {{"directory", directory}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json()["opened"], directory);
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(desktop.opened); }));
  EXPECT_TRUE(testing_support::eventually([&] {
    return read_file(desktop.opened) == directory + "\n";
  })) << read_file(desktop.opened);

  // A finished export that was moved away, or replaced by a link, is not followed.
  fs::rename(directory, temp / "moved");
  fs::create_directory_symlink(temp / "moved", directory);
  EXPECT_EQ(refused({{"directory", directory}}), "That export folder no longer exists.");
  fs::remove(directory);
  EXPECT_EQ(refused({{"directory", directory}}), "That export folder no longer exists.");
  EXPECT_EQ(read_file(desktop.opened), directory + "\n");
}

}  // namespace
}  // namespace companion
