// A private D-Bus session bus for one test, with stand-in services on it, so the companion's
// desktop integration (the file-chooser portal, notifications) talks to a real bus without
// touching the session's own.
//
//   testing_support::PrivateBus bus;
//   testing_support::StandInService notifications(bus.address(), "org.freedesktop.Notifications",
//       "/org/freedesktop/Notifications", INTERFACE_XML, [&](const BusCall& call) { ... });
#ifndef TESTS_SUPPORT_PRIVATE_BUS_H_
#define TESTS_SUPPORT_PRIVATE_BUS_H_

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace testing_support {

// Its own dbus-daemon, ended when this goes away or when the test process ends (child_process.h).
class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; throws std::runtime_error when it does not.
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  // The address to put in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempFolder temp_;
  std::string address_;
  pid_t pid_ = -1;
};

// One method call a stand-in service received.
struct BusCall {
  GDBusConnection* bus;
  std::string sender;  // the caller's unique name
  std::string method;
  GVariant* parameters;  // borrowed for the call
};

// A service that owns `name` on the bus at `address` and answers the methods of the interface
// in `interface_xml` on `object_path` from a thread of its own. The handler returns the reply
// (floating references are taken), or nullptr to answer with an error.
class StandInService {
 public:
  using Handler = std::function<GVariant*(const BusCall& call)>;

  // Throws std::runtime_error when the bus cannot be reached or the name is taken.
  StandInService(const std::string& address, const std::string& name,
                 const std::string& object_path, const std::string& interface_xml, Handler handler);
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;
  ~StandInService();

 private:
  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PRIVATE_BUS_H_
