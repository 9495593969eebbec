/*
 * Settles on one address string first, then makes a single blocking connection attempt with it. A
 * failure at either stage comes back as a null handle, not an exception.
 */
#include "companion/platform/session_bus.h"

#include <sys/stat.h>

#include <string>

#include "companion/core/env.h"

namespace companion {

BusConnection session_bus() {
  Env& env = Env::system();
  std::string address = env.variable("DBUS_SESSION_BUS_ADDRESS").value_or("");
  if (address.empty()) {
    std::string runtime = env.variable("XDG_RUNTIME_DIR").value_or("");
    std::string socket = runtime + "/bus";
    struct stat facts;
    if (runtime.empty() || ::stat(socket.c_str(), &facts) != 0 || !S_ISSOCK(facts.st_mode)) {
      return nullptr;
    }
    // Escaping keeps characters such as a comma or semicolon in the path from being read as D-Bus
    // address syntax.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    address = std::string("unix:path=") + escaped;
    g_free(escaped);
  }
  GError* error = nullptr;
  // The message-bus flag makes GIO send the Hello call that a bus requires before other messages.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return BusConnection(bus);
}

}  // namespace companion
