// Organization over real loopback HTTP against the real companion, with the real freedesktop
// trash kept inside the test's temporary folder, a second file system where one can be mounted,
// and a companion killed in the middle of a plan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "companion/catalog/store.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// A temporary folder whose photos `library` are scanned into the catalog of `workspace` and
// marked reviewed as sharp, and the environment that keeps a companion's home trash inside it.
struct Setting {
  // Declared first because the initializers of the other members read it, and destroyed last, so
  // the folder outlasts them.
  TempFolder temp;
  fs::path workspace = temp / "workspace";
  std::map<std::string, std::string> environment = {{"HOME", temp.path().string()},
                                                    {"XDG_DATA_HOME", (temp / "data").string()}};

  // The store is local and closes on return, and each test calls this before it starts a companion
  // on the same workspace. The `sharp` label is what later sends a moved photo to the `Sharp`
  // folder.
  void review(const fs::path& library) {
    Store store(workspace);
    store.add_folder(library);
    for (const PhotoRow& row : store.photos()) {
      store.update(row.id, {{"status", "complete"}, {"result", {{"focus", "sharp"}}}});
    }
  }
};

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value; on a bad status the body is logged and still parsed.
Json plan_of(const Companion& companion, const std::string& action, const fs::path& destination) {
  const auto answer = companion.post("/api/organize/plan",
                                     {{"action", action}, {"destination", destination.string()}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json();
}

TEST(OrganizeRoutes, PlanShowExecuteAndRefuse) {
  Setting setting;
  const fs::path library = setting.temp / "Photos";
  write_file(library / "Day/a.jpg", "a");
  write_file(library / "b.jpg", "b");
  setting.review(library);
  Companion companion({}, setting.environment, setting.workspace);

  const Json plan = plan_of(companion, "trash", "");
  EXPECT_EQ(plan["action"], "TRASH");
  EXPECT_EQ(plan["files"], 2);
  const std::string id = plan["id"];
  EXPECT_EQ(companion.get("/api/plan/" + id).json()["digest"], plan["digest"]);
  // An id one character short is answered as an unknown endpoint, while a 32-character id that
  // matches no plan reaches the lookup and gets the plan's own message.
  EXPECT_EQ(companion.get("/api/plan/" + id.substr(1)).error(),
            "That local endpoint does not exist.");
  const auto unknown = companion.get("/api/plan/" + std::string(32, 'f'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "This organization plan was not found.");
  // `review` marked both photos complete, so a filter for `ready` matches none of them.
  const auto unreviewed = companion.post("/api/organize/plan", {{"filter", {{"status", "ready"}}}});
  EXPECT_EQ(unreviewed.status, 400);
  EXPECT_EQ(unreviewed.error(), "There are no matching photos for this action.");

  // The confirmation must match the action letter for letter, so `Trash` is refused for `TRASH`.
  // The refusal does not use up the plan: the next request succeeds with the same id and digest.
  const auto unconfirmed = companion.post(
      "/api/organize/execute", {{"id", id}, {"digest", plan["digest"]}, {"confirmation", "Trash"}});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.error(), "Confirm the action shown in this exact dry-run plan.");
  const auto done = companion.post(
      "/api/organize/execute", {{"id", id}, {"digest", plan["digest"]}, {"confirmation", "TRASH"}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "complete") << done.body;
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    // The trash is flat, so `Day/a.jpg` arrives as plain `a.jpg`; the matching `.trashinfo` file
    // is the record the freedesktop trash keeps for each item.
    EXPECT_TRUE(fs::exists(setting.temp / "data/Trash/files" / name)) << name;
    EXPECT_TRUE(fs::exists(setting.temp / "data/Trash/info" / (name + ".trashinfo"))) << name;
  }
  EXPECT_FALSE(fs::exists(library / "Day/a.jpg"));
  EXPECT_EQ(companion.get("/api/plan/" + id).json()["status"], "complete");
  const auto progress = companion.get("/api/organize/progress").json();
  EXPECT_EQ(progress["files_done"], 2);
  EXPECT_EQ(progress["running"], false);
}

// A small ext4 file system of its own, mounted for one test and unmounted afterwards.
class SecondFileSystem {
 public:
  // The steps are chained with `&&`, so `mounted_` becomes true only if the image was sized,
  // formatted and mounted. Without the rights to mount, the object still exists and reports false.
  explicit SecondFileSystem(const fs::path& folder)
      : image_(folder / "volume.img"), mount_(folder / "volume") {
    fs::create_directories(mount_);
    const std::string make = "truncate -s 16M '" + image_.string() + "' && mkfs.ext4 -q '" +
                             image_.string() + "' && mount -o loop '" + image_.string() + "' '" +
                             mount_.string() + "' 2>/dev/null";
    mounted_ = std::system(make.c_str()) == 0;
  }
  // MNT_DETACH takes the volume out of the tree even if something still holds it open, so it is
  // gone before the temporary folder around it is removed.
  ~SecondFileSystem() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
};

// Declaration order matters here: the companion is destroyed first, then the volume is unmounted,
// and the temporary folder goes last.
TEST(OrganizeRoutes, MoveFromAnotherFileSystemUsesItsOwnTrash) {
  Setting setting;
  SecondFileSystem volume(setting.temp.path());
  if (!volume.mounted()) {
    GTEST_SKIP() << "This test needs to loop-mount a small ext4 image (root, /dev/loop*); it "
                    "could not here, so the per-volume trash is not tested.";
  }
  // Only the library lives on the mounted volume. The destination and the home trash are on the
  // outer file system, so the copy has to cross from one to the other.
  const fs::path library = volume.path() / "Photos";
  write_file(library / "a.jpg", "a");
  setting.review(library);
  Companion companion({}, setting.environment, setting.workspace);
  const Json plan = plan_of(companion, "MOVE", setting.temp / "Sorted");
  const auto done =
      companion.post("/api/organize/execute",
                     {{"id", plan["id"]}, {"digest", plan["digest"]}, {"confirmation", "MOVE"}});
  ASSERT_EQ(done.json()["status"], "complete") << done.body;
  EXPECT_EQ(read_file(setting.temp / "Sorted/Sharp/a.jpg"), "a");
  EXPECT_FALSE(fs::exists(library / "a.jpg"));
  // The freedesktop rules name a volume's own trash after the user id, at the top of the mount;
  // for root, with id 0, this is `.Trash-0`.
  const fs::path trash = volume.path() / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(read_file(trash / "files/a.jpg"), "a");
  EXPECT_TRUE(fs::exists(trash / "info/a.jpg.trashinfo"));
  EXPECT_FALSE(fs::exists(setting.temp / "data/Trash/files/a.jpg"));
}

// SIGKILL while a plan copies: nothing of the library is lost, no file under a final name is
// partial, and the plan, left `running`, is refused after a new start.
TEST(OrganizeRoutes, KilledMidPlanLosesNothingAndRefusesThePlanAfterwards) {
  for (const std::string action : {"COPY", "MOVE"}) {
    Setting setting;
    const fs::path library = setting.temp / "Photos";
    const fs::path destination = setting.temp / "Sorted";
    std::map<std::string, std::string> originals;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "shot" + std::to_string(i) + ".jpg";
      // Each file is 16 MiB of its own letter, `a` to `d`, so the plan has 64 MiB to copy and a
      // mix-up between files would show in the comparison.
      originals[name] = std::string(16 << 20, char('a' + i));
      write_file(library / name, originals[name]);
    }
    setting.review(library);
    std::string id;
    {
      Companion companion({}, setting.environment, setting.workspace);
      const Json plan = plan_of(companion, action, destination);
      id = plan["id"];
      // The request is answered only once the plan has ended, so it needs its own thread while
      // this one watches the progress.
      std::thread execute([&] {
        companion.post("/api/organize/execute",
                       {{"id", id}, {"digest", plan["digest"]}, {"confirmation", action}});
      });
      const bool copying = eventually([&] {
        return companion.get("/api/organize/progress").json()["bytes_done"].get<int64_t>() > 0;
      });
      // The kill breaks the pending request, which lets `join` return. The check of `copying`
      // waits until after the join, because leaving the scope with a joinable thread would
      // terminate the test process.
      companion.signal(SIGKILL);
      companion.wait();
      execute.join();
      ASSERT_TRUE(copying) << action;
    }
    // This holds for MOVE as well, since originals go to the trash only after the copying is done.
    for (const auto& [name, bytes] : originals) {
      EXPECT_EQ(read_file(library / name), bytes) << action << " " << name;
    }
    if (fs::exists(destination)) {
      for (const auto& file : fs::recursive_directory_iterator(destination)) {
        if (!file.is_regular_file()) continue;
        // `at` throws for a name that is not one of the originals, so a leftover under a temporary
        // name fails the test too.
        EXPECT_EQ(read_file(file.path()), originals.at(file.path().filename().string()))
            << action << " " << file.path();
      }
    }
    Companion again({}, setting.environment, setting.workspace);
    EXPECT_EQ(again.get("/api/plan/" + id).json()["status"], "running") << action;
    // The digest is read back from the stored plan, so the refusal below comes from the plan's
    // state and not from a wrong digest.
    const Json plan = again.get("/api/plan/" + id).json();
    const auto refused =
        again.post("/api/organize/execute",
                   {{"id", id}, {"digest", plan["digest"]}, {"confirmation", action}});
    EXPECT_EQ(refused.error(), "This plan has already been used. Create a new dry run.") << action;
  }
}

}  // namespace
}  // namespace companion
