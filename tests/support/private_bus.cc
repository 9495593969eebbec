#include "tests/support/private_bus.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace testing_support {

namespace fs = std::filesystem;

PrivateBus::PrivateBus() {
  fs::path socket = temp_ / "bus";
  address_ = "unix:path=" + socket.string();
  // No service directories: a name nobody owns is answered as unknown at once, where the
  // session's own configuration would start the real service (a keyring, say) on this bus.
  std::string config = "--config-file=" + (temp_ / "bus.conf").string();
  {
    // The inner scope closes the stream, which flushes the configuration to disk before the daemon
    // is started to read it.
    std::ofstream file(temp_ / "bus.conf");
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address_
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n";
  }
  pid_ = start_child({"dbus-daemon", config, "--nofork", "--nopidfile"});
  // waitpid with WNOHANG returns 0 while the daemon runs, so an early exit ends the polling at
  // once instead of using up the 30 seconds. The socket is then checked again, because the polling
  // also succeeds when the daemon has died.
  if (!eventually([&] { return fs::exists(socket) || ::waitpid(pid_, nullptr, WNOHANG) != 0; },
                  30) ||
      !fs::exists(socket)) {
    throw std::runtime_error("dbus-daemon did not start");
  }
}

PrivateBus::~PrivateBus() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* handler = static_cast<StandInService::Handler*>(data);
  GVariant* reply = (*handler)({bus, sender, method, parameters});
  if (reply == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.example.StandIn.Failed",
                                               "The stand-in refused.");
  } else {
    g_dbus_method_invocation_return_value(invocation, reply);
  }
}

const GDBusInterfaceVTable VTABLE = {on_method, nullptr, nullptr, {}};

}  // namespace

StandInService::StandInService(const std::string& address, const std::string& name,
                               const std::string& object_path, const std::string& interface_xml,
                               Handler handler)
    : handler_(std::move(handler)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<std::string> ready;
  std::future<std::string> started = ready.get_future();
  // The strings are captured by copy because the thread outlives the constructor's arguments;
  // `ready` is captured by reference, and the constructor waits on its future.
  thread_ = std::thread([&, address, name, object_path, interface_xml] {
    // GLib delivers an object's method calls to the context that was the thread default at
    // registration, so this must come before registering.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node =
        bus_ ? g_dbus_node_info_new_for_xml(interface_xml.c_str(), &error) : nullptr;
    // Registration returns 0 on failure; clearing `node` then skips the name request and leaves
    // `error` to be reported.
    if (node && g_dbus_connection_register_object(bus_, object_path.c_str(), node->interfaces[0],
                                                  &VTABLE, &handler_, nullptr, &error) == 0) {
      g_dbus_node_info_unref(node);
      node = nullptr;
    }
    GVariant* owned = nullptr;
    if (node) {
      // Flag 4 asks the bus not to queue the request, so a name already owned gives an answer
      // other than 1, reported below as "name taken".
      owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    guint32 answer = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &answer);
      g_variant_unref(owned);
    }
    std::string failure = error ? error->message : answer == 1 ? "" : "name taken";
    if (error) g_error_free(error);
    if (!failure.empty()) {
      ready.set_value(failure);
    } else {
      // Ready only once the loop runs, so that a quick quit is never lost.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer promise) -> gboolean {
            static_cast<std::promise<std::string>*>(promise)->set_value("");
            return G_SOURCE_REMOVE;
          },
          &ready, nullptr);
      g_source_attach(idle, context_);
      g_source_unref(idle);
      g_main_loop_run(loop_);
    }
    g_main_context_pop_thread_default(context_);
  });
  std::string failure = started.get();
  // A throwing constructor never reaches the destructor, so everything is released here, after
  // joining the thread that sets `bus_`.
  if (!failure.empty()) {
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("The stand-in service could not start: " + failure);
  }
}

// The loop is stopped and the thread joined first, so no handler call is still running when the
// connection is closed and released.
StandInService::~StandInService() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

}  // namespace testing_support
