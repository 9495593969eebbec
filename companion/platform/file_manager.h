// Showing a folder in the desktop's own file manager: on Linux the default handler of
// folders as GIO finds it (the freedesktop MIME associations), on macOS the Finder through
// `open`, on Windows the Explorer through the shell. One source per system
// (file_manager_gio.cc, file_manager_macos.cc, file_manager_windows.cc).
#ifndef COMPANION_PLATFORM_FILE_MANAGER_H_
#define COMPANION_PLATFORM_FILE_MANAGER_H_

#include <string>

namespace companion {

// Asks the desktop to show `folder` (a full UTF-8 path of an existing folder) in its file
// manager and returns once the request was handed over, without waiting for the window.
// Callers decide which folders may be shown: this opens whatever it is given. Throws
// ValidationError "The file manager could not be opened: {reason}" when the system refuses.
// Thread-safe.
void show_in_file_manager(const std::string& folder);

}  // namespace companion

#endif  // COMPANION_PLATFORM_FILE_MANAGER_H_
