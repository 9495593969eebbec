// The system trash: the only way an original ever leaves a user's photo folder. On Linux it is
// the freedesktop trash reached through GIO (the home trash, or the per-volume trash on another
// file system); a build without that facility says so, and copies still work there.
#ifndef COMPANION_PLATFORM_SYSTEM_TRASH_H_
#define COMPANION_PLATFORM_SYSTEM_TRASH_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace companion {

// The message every refusal of a build without a system trash carries.
inline constexpr std::string_view TRASH_UNAVAILABLE =
    "Moving photos and sending them to Trash need the system trash, which this build of the "
    "companion cannot reach. Copy is still available.";

// Whether this build can send files to the system trash. Thread-safe.
bool system_trash_available();

// Sends the file `path` (a full path; a final link would be trashed itself, never followed) to
// the system trash, never deleting it. Returns where the file now lies inside the trash,
// found there by its file identity with its trash information beside it; nullopt when the
// system reported success but the file cannot be found in the trash. Throws ValidationError
// with the system's message when the system refuses, and TRASH_UNAVAILABLE in a build without a
// system trash. Thread-safe; blocks while the file system works.
std::optional<std::filesystem::path> send_to_trash(const std::filesystem::path& path);

}  // namespace companion

#endif  // COMPANION_PLATFORM_SYSTEM_TRASH_H_
