// Start-up roads of the real companion program.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "companion/core/errors.h"
#include "companion/launcher/launch_state.h"
#include "companion/launcher/workspace_lock.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::run_companion;
using testing_support::RunResult;
using testing_support::TempFolder;
using testing_support::write_file;

// Runs the real program as a separate process and judges it by its exit status, its output and
// what it leaves in the workspace. Companion keeps one running in the background, while
// run_companion starts one and collects its result. The two meet through the workspace: its lock
// shows that it is in use, and the launch state tells a second start where the first one answers.
// Some tests rewrite that state or hold the lock themselves to mislead a start. Checks on what a
// background companion leaves behind come after wait(), since it cleans up while shutting down.
const char* const ALREADY_OPEN =
    "This photo library is already open, but its local window could not be verified. Quit the "
    "running companion and try again.";

// True when nobody holds the workspace lock any more.
bool lock_is_free(const fs::path& workspace) {
  // Finds out by taking the lock, which is a local object and so lasts just for this probe. An
  // exception other than WorkspaceBusy passes through and fails the test instead of being read as
  // "held".
  try {
    WorkspaceLock lock(workspace);
    return true;
  } catch (const WorkspaceBusy&) {
    return false;
  }
}

// A stand-in "chromium" in `bin` that writes the address it is given to `bin`/opened.txt.
void make_recording_chromium(const TempFolder& bin) {
  // Writes to opened.tmp and then renames it, so opened.txt never appears half written to a test
  // that polls for it. The path of mv is absolute because the tests set PATH to this one folder,
  // and echo is built into the shell. Its newline is why the expected addresses end in "\n".
  write_file(bin / "chromium", "#!/bin/sh\necho \"$1\" > '" + (bin / "opened.tmp").string() +
                                   "'\n/bin/mv '" + (bin / "opened.tmp").string() + "' '" +
                                   (bin / "opened.txt").string() + "'\n");
  // Sets mode 0700; without the execute bit the script could not be started as a program.
  fs::permissions(bin / "chromium", fs::perms::owner_all);
}

// The address the stand-in chromium was started with, once it has written it.
std::string opened_address(const TempFolder& bin) {
  // The script runs in a process of its own and may write after the launcher has moved on, so this
  // polls. It is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(eventually([&] { return fs::exists(bin / "opened.txt"); }));
  return read_file(bin / "opened.txt");
}

// Rewrites the launch state of `workspace` with its `name` member set to `value`.
void change_launch_state(const fs::path& workspace, const std::string& name,
                         const vantrel::Json& value) {
  fs::path path = fs::canonical(workspace) / LAUNCH_STATE;
  vantrel::Json state = vantrel::Json::parse(read_file(path));
  // The other members keep what the companion wrote, so the altered one accounts for a different
  // outcome.
  state[name] = value;
  write_file(path, state.dump());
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
    // The common arguments go in front so that a case's own stay last. With "--port" alone,
    // appending them would put "--no-browser" behind it, and the missing value would no longer be
    // at the end of the line.
    arguments.insert(arguments.begin(), {"--no-browser", "--workspace", workspace.string()});
    RunResult run = run_companion(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: ombriel"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(item.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(workspace));
  }
  // With a trailing separator the system would follow the link; it is refused all the same.
  for (const std::string& link : {(temp / "link").string(), (temp / "link").string() + "/"}) {
    SCOPED_TRACE(link);
    RunResult linked = run_companion({"--no-browser", "--workspace", link});
    EXPECT_EQ(linked.status, 2);
    EXPECT_NE(linked.err.find("Workspace cannot be a symbolic link."), std::string::npos);
    // The refusal has to come before anything is written through the link into its target.
    EXPECT_TRUE(fs::is_empty(temp / "real"));
  }

  // The picker child never validates the port nor touches the workspace.
  // Without a desktop to show a dialog it answers the fallback.
  RunResult picker =
      run_companion({"--pick", "folder", "--port", "70000", "--workspace", workspace.string()},
                    {{"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                     {"XDG_RUNTIME_DIR", ""}});
  EXPECT_EQ(picker.status, 0) << picker.err;
  EXPECT_EQ(picker.out, "{\"path\":\"\",\"fallback\":true}\n");
  EXPECT_FALSE(fs::exists(workspace));
  // These arguments are valid together, so the failure to return a result ends with status 1, not
  // with the 2 of a command-line error. Nothing has created result.json beforehand.
  RunResult unwritable =
      run_companion({"--pick", "folder", "--pick-result", (temp / "result.json").string()},
                    {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "The folder picker could not return a result.\n");

  RunResult help = run_companion({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Review and organize a private photo library on this computer."),
            std::string::npos);
}

TEST(Launcher, ASecondStartHandsOverToTheRunningCompanion) {
  Companion first;
  std::string address = first.origin() + "/#" + first.token();
  // The program reports the workspace by its resolved path, so the comparison needs the canonical
  // form even where the temporary folder is reached through a link.
  fs::path state = fs::canonical(first.workspace()) / LAUNCH_STATE;
  EXPECT_NE(first.out().find("Your library is stored at " + state.parent_path().string()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(state));

  RunResult printed = run_companion({"--no-browser", "--workspace", first.workspace().string()});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, address + "\n");

  TempFolder bin;
  make_recording_chromium(bin);
  RunResult opened =
      run_companion({"--workspace", first.workspace().string()}, {{"PATH", bin.path().string()}});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, address + "\n");
  EXPECT_EQ(opened_address(bin), address + "\n");

  TempFolder empty;
  RunResult no_chrome =
      run_companion({"--workspace", first.workspace().string()},
                    {{"PATH", empty.path().string()}, {"OMBRIEL_LAUNCHER_HEADLESS", "1"}});
  EXPECT_EQ(no_chrome.status, 1);
  EXPECT_NE(no_chrome.err.find("then open Ombriel again. Your photos and saved results have not "
                               "changed. Your existing companion is still running.\n"),
            std::string::npos)
      << no_chrome.err;
  // The address is held back when no browser could be opened, unlike the two successful starts
  // above.
  EXPECT_EQ(no_chrome.out, "");

  // Another workspace on a port already taken fails to start, after its shutdown sequence.
  TempFolder temp;
  // The fresh workspace has its own lock, so this start does not hand over to the first companion
  // and goes on to the port. The number itself is valid, which is why the failure is status 1 and
  // not 2.
  RunResult taken = run_companion({"--no-browser", "--port", std::to_string(first.port()),
                                   "--workspace", (temp / "other").string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(lock_is_free(temp / "other"));
  EXPECT_FALSE(fs::exists(temp / "other" / LAUNCH_STATE));

  auto answer = first.post("/api/quit", vantrel::Json::object());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["message"],
            "The companion is closing. Your library is saved on this computer.");
  // Waits for the process to end before looking at the lock and the state, which are given up
  // during shutdown and may still be there when the answer to the quit request arrives.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(lock_is_free(first.workspace()));
  EXPECT_FALSE(fs::exists(state));
}

TEST(Launcher, ACompanionThatCannotBeVerifiedIsNotReused) {
  // The state names a token the running companion does not know: its answer is 401.
  Companion first;
  // The replacement has the same length as the token of 43 letters that the launch-state tests
  // load successfully, so the file still reads as a valid state and it is the companion that
  // rejects the token.
  change_launch_state(first.workspace(), "token", std::string(43, 'W'));
  RunResult refused = run_companion({"--no-browser", "--workspace", first.workspace().string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(ALREADY_OPEN), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  // The workspace is held, and its state points at a companion that serves another one.
  TempFolder temp;
  fs::path held = fs::canonical(temp.path());
  // The test process holds the lock itself until the end of the test, so both starts below find
  // the workspace in use.
  WorkspaceLock lock(held);
  // The origin and token are genuine and the first companion would accept them; what gives it away
  // is that it serves a different workspace.
  write_launch_state(held, first.origin(), first.token());
  RunResult elsewhere = run_companion({"--no-browser", "--workspace", held.string()});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.err.find(ALREADY_OPEN), std::string::npos) << elsewhere.err;

  // Nothing answers at all.
  first.signal(SIGKILL);
  // Once the killed process has been waited for, its listening socket is closed, so the next start
  // cannot still reach it.
  first.wait();
  write_launch_state(held, first.origin(), first.token());
  EXPECT_EQ(run_companion({"--no-browser", "--workspace", held.string()}).status, 1);
}

// Shutdown removes the state when both token and process id are its own. Each round alters one of
// them, which must be enough to leave the file in place.
TEST(Launcher, ShutdownLeavesAnotherProcesssLaunchStateAlone) {
  for (const char* member : {"token", "pid"}) {
    SCOPED_TRACE(member);
    Companion companion;
    change_launch_state(
        companion.workspace(), member,
        member == std::string("pid") ? vantrel::Json(1) : vantrel::Json(std::string(43, 'W')));
    // The state has to be altered before this signal, because shutdown compares the file as it
    // finds it.
    companion.signal(SIGINT);
    EXPECT_EQ(companion.wait(), 0);
    EXPECT_TRUE(fs::exists(companion.workspace() / LAUNCH_STATE));
  }
}

TEST(Launcher, InterruptEndsServingQuietly) {
  Companion companion;
  companion.signal(SIGINT);
  // Status 0 shows that the program handled the interrupt and ended by itself instead of being
  // killed by the signal.
  EXPECT_EQ(companion.wait(), 0);
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(lock_is_free(companion.workspace()));
  EXPECT_FALSE(fs::exists(companion.workspace() / LAUNCH_STATE));
}

TEST(Launcher, OpensChromeFromTheSearchPath) {
  TempFolder bin;
  make_recording_chromium(bin);
  Companion companion({}, {{"PATH", bin.path().string()}}, {}, /*no_browser=*/false);
  std::string address = companion.origin() + "/#" + companion.token();
  EXPECT_EQ(opened_address(bin), address + "\n");
  EXPECT_NE(companion.out().find(address), std::string::npos);
}

TEST(Launcher, HeadlessStartWithoutChromeEndsWithStatusOne) {
  TempFolder temp;
  // The "empty" folder is never created, so the search path leads nowhere and no browser can be
  // found.
  RunResult run =
      run_companion({"--workspace", (temp / "ws").string()},
                    {{"PATH", (temp / "empty").string()}, {"OMBRIEL_LAUNCHER_HEADLESS", "1"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Ombriel could not open Google Chrome. Ombriel uses Google Chrome for "
                         "its local workbench."),
            std::string::npos)
      << run.err;
  // No address may be printed for a companion that is about to end. The checks below show that the
  // failed start also gave back its lock and left no state for a later start to find.
  EXPECT_EQ(run.out.find("http://"), std::string::npos);
  EXPECT_TRUE(lock_is_free(temp / "ws"));
  EXPECT_FALSE(fs::exists(temp / "ws" / LAUNCH_STATE));
}

}  // namespace
}  // namespace companion
