// The XDG desktop portal's file chooser, which shows the desktop's own folder and file dialogs
// (GNOME, KDE and others) to programs that are not part of the desktop.
#ifndef COMPANION_PLATFORM_DESKTOP_PORTAL_H_
#define COMPANION_PLATFORM_DESKTOP_PORTAL_H_

#include <gio/gio.h>

#include <optional>
#include <string>

namespace companion {

// Asks the portal on `bus` for the dialog of picker `kind` ("folder" or "jsonl") and waits for
// the user. Returns the chosen path, "" when the user cancelled, or nullopt when the bus has
// no file-chooser portal. Throws std::runtime_error when the portal fails or answers with
// something other than one local file. Main thread of the picker child; waits without limit
// (the companion that started the child ends it after its own limit).
std::optional<std::string> portal_pick(GDBusConnection* bus, const std::string& kind);

}  // namespace companion

#endif  // COMPANION_PLATFORM_DESKTOP_PORTAL_H_
