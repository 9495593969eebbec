// The launch-state file: what is written, and which files a second start refuses to trust.
#include "companion/launcher/launch_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/json_text.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::refusal;
using testing_support::TempFolder;
using testing_support::write_file;
using vantrel::Json;

// Writes, loads and removes the launch state as a real file in a temporary workspace. Some tests
// let write_launch_state make the file; others build one with valid_state and write_state, so that
// its bytes can be spoiled before load_launch_state or remove_launch_state meets it. The shared
// origin, token and process id are acceptable values, so a refusal can be put down to what a test
// changed.
const std::string TOKEN(43, 'T');
const std::string ORIGIN = "http://127.0.0.1:8123";

// A state this process could have written for `workspace`.
Json valid_state(const fs::path& workspace) {
  return {{"origin", ORIGIN},
          {"pid", static_cast<long long>(::getpid())},
          {"token", TOKEN},
          {"version", 1},
          {"workspace", workspace.string()}};
}

// Writes `bytes` as the workspace's launch state, owner-only.
void write_state(const fs::path& workspace, const std::string& bytes) {
  write_file(workspace / LAUNCH_STATE, bytes);
  // Replaces the whole mode instead of adding bits, because a newly created file takes its mode
  // from the umask, often 0644, and the loader refuses that.
  fs::permissions(workspace / LAUNCH_STATE, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

TEST(LaunchState, WritesTheFiveMembersPrivatelyAndReadsThemBack) {
  TempFolder temp;
  fs::path workspace = temp / "caf\u00e9";
  fs::create_directory(workspace);
  write_launch_state(workspace, ORIGIN, TOKEN);

  fs::path path = workspace / LAUNCH_STATE;
  EXPECT_EQ(read_file(path), "{\"origin\":\"" + ORIGIN +
                                 "\",\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"" +
                                 TOKEN + "\",\"version\":1,\"workspace\":\"" +
                                 temp.path().string() + "/caf\\u00e9\"}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::optional<LaunchState> state = load_launch_state(workspace);
  // Stops the test here when loading failed, since the lines below dereference the optional.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->origin, ORIGIN);
  EXPECT_EQ(state->token, TOKEN);
  EXPECT_EQ(state->pid, ::getpid());
  EXPECT_EQ(state->workspace, workspace.string());

  // A second write replaces the first; nothing temporary stays beside it.
  write_launch_state(workspace, "http://127.0.0.1:9", TOKEN);
  EXPECT_EQ(load_launch_state(workspace)->origin, "http://127.0.0.1:9");
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace), fs::directory_iterator()), 1);
}

TEST(LaunchState, RefusesAnAddressItWouldNotTrustAndAStateTooLarge) {
  TempFolder temp;
  // Each pair spoils one side and keeps the other valid. The last token is 42 letters plus "=",
  // which makes 43 characters like TOKEN, so it is refused for its character and not for its
  // length.
  for (const auto& [origin, token] :
       std::vector<std::pair<std::string, std::string>>{{"http://localhost:8123", TOKEN},
                                                        {"http://127.0.0.1:0", TOKEN},
                                                        {"http://127.0.0.1:08123", TOKEN},
                                                        {"https://127.0.0.1:8123", TOKEN},
                                                        {ORIGIN + "/", TOKEN},
                                                        {ORIGIN, std::string(31, 'T')},
                                                        {ORIGIN, std::string(42, 'T') + "="}}) {
    EXPECT_EQ(refusal([&] { write_launch_state(temp.path(), origin, token); }),
              "The local companion address is invalid.")
        << origin << " " << token;
  }
  // Each folder name of 120 "é" is escaped to 720 bytes; eight of them pass 4,096.
  fs::path deep = temp.path();
  for (int i = 0; i < 8; ++i) {
    std::string name;
    // In UTF-8 an é takes two bytes, so a name is 240 bytes long and still fits the usual 255-byte
    // limit for one folder name, while its escaped form is three times as long.
    for (int j = 0; j < 120; ++j) name += "\u00e9";
    deep /= name;
  }
  fs::create_directories(deep);
  EXPECT_EQ(refusal([&] { write_launch_state(deep, ORIGIN, TOKEN); }),
            "The local launch state is too large.");
  // The size has to be checked before anything is left on disk: a refused write leaves neither a
  // state nor a temporary file.
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST(LaunchState, IgnoresEveryFileItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& workspace, Json& state)> change;
  };
  // Makes a change that touches just the JSON; the loop below writes it to disk. Name and value
  // are captured by copy because the returned function runs after this call has ended.
  auto member = [](const char* name, Json value) {
    return [name, value](const fs::path&, Json& state) { state[name] = value; };
  };
  const std::vector<Case> cases = {
      {"mode 0644",
       [](const fs::path& workspace, Json&) {
         fs::permissions(workspace / LAUNCH_STATE, fs::perms::group_read | fs::perms::others_read,
                         fs::perm_options::add);
       }},
      {"another owner",
       [](const fs::path& workspace, Json&) {
         // Changing the owner needs privilege on Linux, so this case expects to run as root. The
         // mode stays 0600 and root can still read the file, which leaves the owner as the reason
         // to refuse it.
         ASSERT_EQ(::chown((workspace / LAUNCH_STATE).c_str(), 65534, 65534), 0);
       }},
      {"4,097 bytes",
       [](const fs::path& workspace, Json& state) {
         std::string bytes = state.dump();
         // Trailing spaces keep the JSON valid, so the size alone is at fault: a state of 150
         // bytes gets 3,947 spaces and ends at 4,097, one more than 4,096.
         write_state(workspace, bytes + std::string(4097 - bytes.size(), ' '));
       }},
      {"a sixth member", member("extra", 1)},
      {"version 2", member("version", 2)},
      {"pid 0", member("pid", 0)},
      {"pid true", member("pid", true)},
      {"a token of 31 characters", member("token", std::string(31, 'T'))},
      {"a token that is not text", member("token", 12345)},
      {"localhost", member("origin", "http://localhost:8123")},
      {"a trailing slash", member("origin", ORIGIN + "/")},
      {"no port", member("origin", "http://127.0.0.1")},
      {"a user name", member("origin", "http://me@127.0.0.1:8123")},
      {"not JSON", [](const fs::path& workspace, Json&) { write_state(workspace, "{\"origin\""); }},
      {"a link to a valid state",
       [](const fs::path& workspace, Json&) {
         // Renaming keeps the bytes, mode and owner, so the link's target would pass if it were
         // opened directly.
         fs::rename(workspace / LAUNCH_STATE, workspace / "real.json");
         fs::create_symlink(workspace / "real.json", workspace / LAUNCH_STATE);
       }},
      {"a folder",
       [](const fs::path& workspace, Json&) {
         fs::remove(workspace / LAUNCH_STATE);
         fs::create_directory(workspace / LAUNCH_STATE);
       }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    TempFolder temp;
    fs::path workspace = temp.path();
    Json state = valid_state(workspace);
    write_state(workspace, state.dump());
    ASSERT_TRUE(load_launch_state(workspace));  // the untouched file is trusted
    item.change(workspace, state);
    // Cases that altered the file itself leave the JSON equal to the valid state and skip this
    // write. Writing anyway would set the mode back to 0600 or restore the good bytes, and undo
    // what they test.
    if (state != valid_state(workspace)) write_state(workspace, state.dump());
    EXPECT_FALSE(load_launch_state(workspace));
  }
}

TEST(LaunchState, RemovesOnlyTheFileThisProcessWrote) {
  TempFolder temp;
  fs::path workspace = temp.path();
  fs::path path = workspace / LAUNCH_STATE;
  write_launch_state(workspace, ORIGIN, TOKEN);
  // The process id in the file matches here and the token does not; the next step swaps the two. A
  // mismatch in either one must keep the file.
  remove_launch_state(workspace, std::string(43, 'U'));
  EXPECT_TRUE(fs::exists(path));

  Json other = valid_state(workspace);
  // Any number other than this process's own will do; no process with that id has to exist.
  other["pid"] = ::getpid() + 1;
  write_state(workspace, other.dump());
  remove_launch_state(workspace, TOKEN);
  EXPECT_TRUE(fs::exists(path));

  // Puts back a state with this process's id and token, so that both match and the removal goes
  // through.
  write_launch_state(workspace, ORIGIN, TOKEN);
  remove_launch_state(workspace, TOKEN);
  EXPECT_FALSE(fs::exists(path));
  remove_launch_state(workspace, TOKEN);  // nothing there: nothing happens
}

}  // namespace
}  // namespace companion
