// The launch-state file: the running companion's address and session token, left in its
// workspace so that a second start on the same workspace can hand the user over to it. Only
// the holder of the workspace lock writes or removes it; any process may read it. Main thread
// of the launcher only.
#ifndef COMPANION_LAUNCHER_LAUNCH_STATE_H_
#define COMPANION_LAUNCHER_LAUNCH_STATE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// The file directly inside the workspace.
inline constexpr const char* LAUNCH_STATE = ".companion-launch.json";
// The largest file that is written or trusted.
inline constexpr size_t MAX_LAUNCH_STATE_BYTES = 4096;

// The five members of a trusted launch-state file.
struct LaunchState {
  std::string origin;     // exactly "http://127.0.0.1:" and a non-zero port
  long long pid = 0;      // the writer's process id, at least 1
  std::string token;      // the writer's session token
  int version = 1;        // always 1
  std::string workspace;  // the writer's canonical workspace path
};

// True when `origin` is exactly "http://127.0.0.1:" followed by a port from 1 to 65535 written
// without leading zeros.
bool is_local_origin(std::string_view origin);

// True when `token` is 32 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_session_token(std::string_view token);

// Records `origin` and `token` for the companion holding the lock on the canonical `workspace`:
// an owner-only temporary file beside the state, written and forced to disk, atomically put in
// its place, and the folder forced to disk. Throws ValidationError "The local companion
// address is invalid." or "The local launch state is too large.", and std::system_error (or
// the Windows private-path errors) from the file system; the temporary file never stays behind.
void write_launch_state(const std::filesystem::path& workspace, std::string_view origin,
                        std::string_view token);

// The launch state of `workspace` when its file can be trusted: a regular file that is no link,
// owned by this user, private (mode 0600 on macOS and Linux, the owner-only descriptor on
// Windows), at most MAX_LAUNCH_STATE_BYTES, not swapped while it was opened, holding exactly
// the five members with valid values. nullopt otherwise. Never throws.
std::optional<LaunchState> load_launch_state(const std::filesystem::path& workspace);

// Deletes the launch-state file of `workspace` when it is still the one this process wrote
// with `token` (same token, this process's id, this workspace) and is a regular file. Never
// throws.
void remove_launch_state(const std::filesystem::path& workspace, std::string_view token);

}  // namespace companion

#endif  // COMPANION_LAUNCHER_LAUNCH_STATE_H_
