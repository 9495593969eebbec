// Handing the user over to a companion that already holds the workspace: reading its launch
// state, proving that it answers there for this very workspace, and opening its workbench.
// Main thread of the launcher only.
#ifndef COMPANION_LAUNCHER_REUSE_H_
#define COMPANION_LAUNCHER_REUSE_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace companion {

// The largest "/api/state" answer the probe reads.
inline constexpr size_t MAX_STATE_RESPONSE_BYTES = 65536;

// The workbench address (origin + "/#" + token) of the companion that the launch state of the
// canonical `workspace` names, when that companion answers GET "/api/state" with the state's
// token within `timeout`: status 200 exactly (a redirect is not followed), media type
// "application/json", at most MAX_STATE_RESPONSE_BYTES, and a `workspace` member equal to
// `workspace`. nullopt otherwise. Never throws.
std::optional<std::string> reuse_url(const std::filesystem::path& workspace,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The hand-over when the workspace lock is busy: nullopt when the running companion cannot be
// verified. Otherwise opens its workbench (unless `no_browser`), returning a non-zero status of
// open_workbench unchanged, then prints the address on standard output and returns 0.
std::optional<int> show_existing(const std::filesystem::path& workspace, bool no_browser);

}  // namespace companion

#endif  // COMPANION_LAUNCHER_REUSE_H_
