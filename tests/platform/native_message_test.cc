// The start-up message when Google Chrome cannot be opened: on Linux a desktop notification,
// shown through a stand-in notification service on a private session bus.
#include "companion/platform/native_message.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/companion_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::BusCall;
using testing_support::PrivateBus;
using testing_support::refusal;
using testing_support::run_companion;
using testing_support::RunResult;
using testing_support::StandInService;
using testing_support::TempFolder;

// The argument types, in order, must agree with the format string that unpacks the call in the
// handler below, and the single "u" result with the "(u)" it returns. Change one side only
// together with the other.
const char* const NOTIFICATIONS_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

TEST(NativeMessage, RunsOnlyOnTheMainThread) {
  std::string message;
  // The call runs on a second thread on purpose. The join comes before the comparison, so
  // `message` is fully written when the main thread reads it.
  std::thread worker([&] { message = refusal([] { show_message("Title", "Message."); }); });
  worker.join();
  EXPECT_EQ(message, "A native startup message must run on the main thread.");
}

TEST(NativeMessage, ChromeMissingIsReportedThroughTheDesktopNotification) {
  PrivateBus bus;
  TempFolder temp;
  // The folder "empty" is never created, so a search along PATH finds no browser.
  std::map<std::string, std::string> environment = {{"PATH", (temp / "empty").string()},
                                                    {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  std::vector<std::string> arguments = {"--workspace", (temp / "ws").string()};

  // A session bus without a notification service shows nothing.
  RunResult unseen = run_companion(arguments, environment);
  // Status 1 means the message was not shown. The same launch ends with 20 once a service has
  // accepted the notification, so the two statuses tell the outcomes apart.
  EXPECT_EQ(unseen.status, 1);
  EXPECT_NE(unseen.err.find("Ombriel could not open Google Chrome."), std::string::npos);

  // The handler captures the mutex and the vector by reference. Both are declared before the
  // service so that they are destroyed after it.
  std::mutex lock;
  std::vector<std::string> shown;
  StandInService notifications(
      bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      NOTIFICATIONS_XML, [&](const BusCall& call) -> GVariant* {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        guint8 urgency = 0;
        GVariant* hints = nullptr;
        // The "&s" items borrow pointers into `call.parameters` and must not be freed, while
        // "@a{sv}" hands over a new reference that has to be released. A nullptr skips that
        // argument.
        g_variant_get(call.parameters, "(&su&s&s&s^a&s@a{sv}i)", nullptr, nullptr, nullptr,
                      &summary, &body, nullptr, &hints, nullptr);
        // Without a byte hint of this name `urgency` stays 0, and the recorded text would end in
        // "|0" instead of the expected "|2".
        g_variant_lookup(hints, "urgency", "y", &urgency);
        g_variant_unref(hints);
        std::scoped_lock hold(lock);
        shown.push_back(std::string(summary) + "|" + body + "|" + std::to_string(urgency));
        return g_variant_new("(u)", 7u);
      });
  RunResult seen = run_companion(arguments, environment);
  EXPECT_EQ(seen.status, 20) << seen.err;
  EXPECT_EQ(seen.out, "");

  // A headless launch never shows it.
  environment["OMBRIEL_LAUNCHER_HEADLESS"] = "1";
  // This launch reuses the bus that still has a working service, so status 1 here comes from the
  // headless variable alone.
  EXPECT_EQ(run_companion(arguments, environment).status, 1);

  std::scoped_lock hold(lock);
  // Three launches leave exactly one entry: the first had no service to call, and the headless one
  // must not have called it.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Ombriel could not open Google Chrome|Ombriel uses Google Chrome for its "
                       "local workbench. Install Chrome, or check that Chrome opens normally, "
                       "then open Ombriel again. Your photos and saved results have not "
                       "changed.|2"}));
}

}  // namespace
}  // namespace companion
