// Start-up roads of the real companion program.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "companion/core/errors.h"
#include "companion/launcher/workspace_lock.h"
#include "tests/support/companion_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::run_companion;
using testing_support::RunResult;
using testing_support::TempFolder;

const char* const ALREADY_OPEN =
    "This photo library is already open, but its local window could not be verified. Quit the "
    "running companion and try again.";

// True when nobody holds the workspace lock any more.
bool lock_is_free(const fs::path& workspace) {
  try {
    WorkspaceLock lock(workspace);
    return true;
  } catch (const WorkspaceBusy&) {
    return false;
  }
}

TEST(Launcher, CommandLineErrorsEndWithStatusTwoBeforeAnythingIsCreated) {
  TempFolder temp;
  fs::path workspace = temp / "never";
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"--port", "65536"}, "Port must be between 0 and 65535."},
      {{"--port", "-1"}, "Port must be between 0 and 65535."},
      {{"--port", "ten"}, "argument --port: invalid int value: 'ten'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--pick-result", (temp / "result").string()}, "--pick-result requires --pick"},
      {{"--pick", "photos"}, "argument --pick: invalid choice"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.arguments[0]);
    std::vector<std::string> arguments = item.arguments;
    arguments.insert(arguments.begin(), {"--no-browser", "--workspace", workspace.string()});
    RunResult run = run_companion(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: ombriel"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(item.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(workspace));
  }
  RunResult linked = run_companion({"--no-browser", "--workspace", (temp / "link").string()});
  EXPECT_EQ(linked.status, 2);
  EXPECT_NE(linked.err.find("Workspace cannot be a symbolic link."), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temp / "real"));

  // The picker child never validates the port nor touches the workspace.
  RunResult picker =
      run_companion({"--pick", "folder", "--port", "70000", "--workspace", workspace.string()});
  EXPECT_EQ(picker.status, 1);
  EXPECT_NE(picker.err.find("The folder picker could not return a result."), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace));

  RunResult help = run_companion({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Review and organize a private photo library on this computer."),
            std::string::npos);
}

TEST(Launcher, OneCompanionPerWorkspaceAndQuitReleasesTheLock) {
  Companion first;
  EXPECT_NE(
      first.out().find("Your library is stored at " + fs::canonical(first.workspace()).string()),
      std::string::npos);
  RunResult second = run_companion({"--no-browser", "--workspace", first.workspace().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(ALREADY_OPEN), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");

  // Another workspace on a port already taken fails to start, after its shutdown sequence.
  TempFolder temp;
  RunResult taken = run_companion({"--no-browser", "--port", std::to_string(first.port()),
                                   "--workspace", (temp / "other").string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(lock_is_free(temp / "other"));

  auto answer = first.post("/api/quit", vantrel::Json::object());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["message"],
            "The companion is closing. Your library is saved on this computer.");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(lock_is_free(first.workspace()));
}

TEST(Launcher, InterruptEndsServingQuietly) {
  Companion companion;
  companion.signal(SIGINT);
  EXPECT_EQ(companion.wait(), 0);
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(lock_is_free(companion.workspace()));
}

TEST(Launcher, OpensChromeFromTheSearchPath) {
  TempFolder bin;
  fs::path record = bin / "opened.txt";
  {
    std::ofstream script(bin / "chromium");
    script << "#!/bin/sh\necho \"$1\" > '" << record.string() << "'\n";
  }
  fs::permissions(bin / "chromium", fs::perms::owner_all);
  Companion companion({}, {{"PATH", bin.path().string()}}, {}, /*no_browser=*/false);
  std::string address = companion.origin() + "/#" + companion.token();
  // The shell creates the file before echo fills it: wait for the whole line.
  std::string written;
  for (int i = 0; i < 500 && (written.empty() || written.back() != '\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream opened(record);
    written.assign(std::istreambuf_iterator<char>(opened), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(written, address + "\n");
  EXPECT_NE(companion.out().find(address), std::string::npos);
}

TEST(Launcher, HeadlessStartWithoutChromeEndsWithStatusOne) {
  TempFolder temp;
  RunResult run =
      run_companion({"--workspace", (temp / "ws").string()},
                    {{"PATH", (temp / "empty").string()}, {"OMBRIEL_LAUNCHER_HEADLESS", "1"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Ombriel could not open Google Chrome. Ombriel uses Google Chrome for "
                         "its local workbench."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("http://"), std::string::npos);
  EXPECT_TRUE(lock_is_free(temp / "ws"));
}

}  // namespace
}  // namespace companion
