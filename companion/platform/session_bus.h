// The desktop session's D-Bus, through GIO, for the Linux desktop's dialogs and notifications.
#ifndef COMPANION_PLATFORM_SESSION_BUS_H_
#define COMPANION_PLATFORM_SESSION_BUS_H_

#include <gio/gio.h>

#include <memory>

namespace companion {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using BusConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;

// A new connection to the session bus that DBUS_SESSION_BUS_ADDRESS names, or else the one at
// $XDG_RUNTIME_DIR/bus; null when the session has neither or it cannot be reached. Never
// starts a bus of its own (no X11 autolaunch). Never throws; any thread.
BusConnection session_bus();

}  // namespace companion

#endif  // COMPANION_PLATFORM_SESSION_BUS_H_
