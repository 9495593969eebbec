// The picker road end to end: the real companion answers "/api/picker" through its picker
// child, which shows a stand-in dialog program or a stand-in desktop portal.
#include "companion/platform/picker_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::BusCall;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::PrivateBus;
using testing_support::read_file;
using testing_support::StandInService;
using testing_support::TempFolder;
using testing_support::write_file;
using vantrel::Json;

// The two texts keep two failures apart: this one is expected when the child refuses its dialog's
// answer, and the next one when the dialog outlasts the time limit.
const char* const UNAVAILABLE =
    "The folder picker is unavailable in this build. Paste the folder path below.";
const char* const PASTE = "Paste the folder path below to continue.";

// The environment of a desktop session without a bus, a portal or a display; `bin` (when
// given) comes first on the search path and a display is named.
std::map<std::string, std::string> desktop(const fs::path& bin = {}) {
  std::string path = "/usr/bin:/bin";
  return {{"PATH", bin.empty() ? path : bin.string() + ":" + path},
          {"DISPLAY", bin.empty() ? "" : ":99"},
          {"WAYLAND_DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"XDG_RUNTIME_DIR", ""}};
}

// A stand-in zenity in `bin` that records its arguments, prints bin/answer.txt and ends with
// the status in bin/status.txt.
void make_zenity(const TempFolder& bin) {
  // The script reads the answer and the status each time it runs, so a test can rewrite both files
  // between picks and keep the same companion. Each argument goes on a line of its own, which lets
  // a title with spaces be recognised as one argument.
  write_file(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                 (bin / "arguments.txt").string() + "'\ncat '" +
                                 (bin / "answer.txt").string() + "'\nexit $(cat '" +
                                 (bin / "status.txt").string() + "')\n");
  // The script must be executable to be started as a program by name.
  fs::permissions(bin / "zenity", fs::perms::owner_all);
}

Json picked(const Companion& companion, const std::string& kind) {
  auto answer = companion.post("/api/picker", {{"kind", kind}});
  // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. After a
  // failure the caller gets a null Json, which also fails its own comparison.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.status == 200 ? answer.json() : Json();
}

// True when no folder of a pick is left in `workspace`.
bool no_picker_folders(const fs::path& workspace) {
  for (const auto& entry : fs::directory_iterator(workspace)) {
    if (entry.path().filename().string().starts_with(".ombriel-picker-")) return false;
  }
  return true;
}

// True while `pid` runs (a zombie waiting to be collected has ended).
bool running(pid_t pid) {
  // The state letter stands two places after the parenthesis that closes the command name. In
  // "4242 (sleep) S 1" that parenthesis is at index 11 and the state at 13. The search runs from
  // the end because the name itself may contain a parenthesis. An empty text counts as a process
  // that is gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(PickerChild, AnswersWithWhatTheDialogProgramChose) {
  TempFolder bin;
  make_zenity(bin);
  Companion companion({}, desktop(bin.path()));

  // The answer ends in a newline, as a dialog program prints it, and the expected path does not.
  // The space inside the name has to survive.
  write_file(bin / "answer.txt", "/photos/\u00e9t\u00e9 2024\n");
  write_file(bin / "status.txt", "0");
  EXPECT_EQ(picked(companion, "folder"),
            Json({{"path", "/photos/\u00e9t\u00e9 2024"}, {"fallback", false}}));
  EXPECT_EQ(read_file(bin / "arguments.txt"),
            "--file-selection\n--directory\n--title=Choose a photo folder\n");

  // The status file still holds 0 from the first pick, so only the answer changes here.
  write_file(bin / "answer.txt", "/exports/reviews.jsonl\n");
  EXPECT_EQ(picked(companion, "jsonl"),
            Json({{"path", "/exports/reviews.jsonl"}, {"fallback", false}}));
  EXPECT_EQ(read_file(bin / "arguments.txt"),
            "--file-selection\n--title=Choose saved Ombriel results\n--file-filter=Review records "
            "(*.jsonl) | *.jsonl\n--file-filter=All files | *\n");

  // Cancelled: nothing chosen, and no fallback either.
  write_file(bin / "answer.txt", "");
  // Status 1 with no output is how the dialog reports a cancel. It must stay distinct from a
  // failure, so `fallback` is false and no message is present.
  write_file(bin / "status.txt", "1");
  EXPECT_EQ(picked(companion, "folder"), Json({{"path", ""}, {"fallback", false}}));

  // A relative answer is refused by the child, which then ends with status 1.
  write_file(bin / "answer.txt", "photos\n");
  // The dialog reports success, so the failure can only come from the relative path it printed.
  write_file(bin / "status.txt", "0");
  EXPECT_EQ(picked(companion, "folder"),
            Json({{"path", ""}, {"fallback", true}, {"message", UNAVAILABLE}}));

  // This request bypasses `picked`, which expects status 200.
  auto unknown = companion.post("/api/picker", {{"kind", "photos"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "Unknown picker type.");
  EXPECT_TRUE(no_picker_folders(companion.workspace()));
}

TEST(PickerChild, WithoutAnyDialogTheUserIsAskedToTypeThePath) {
  Companion companion({}, desktop());
  // The comparison covers the whole object, so it also requires that no "message" is sent, unlike
  // the answer after a failed child.
  EXPECT_EQ(picked(companion, "folder"), Json({{"path", ""}, {"fallback", true}}));
  // The default kind is a folder.
  auto answer = companion.post("/api/picker", Json::object());
  EXPECT_EQ(answer.json(), Json({{"path", ""}, {"fallback", true}}));
  EXPECT_TRUE(no_picker_folders(companion.workspace()));
}

// The input types must match the "(&s&s@a{sv})" that the handler unpacks, and the object path
// result must match its "(o)".
const char* const FILE_CHOOSER_XML = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

TEST(PickerChild, UsesTheDesktopPortalOnTheSessionBus) {
  PrivateBus bus;
  std::mutex lock;
  std::vector<std::string> titles;
  std::vector<bool> directories;
  // The handler reads this value through a reference on every call, so the test can change the
  // portal's next answer without registering it again.
  guint32 response = 0;
  StandInService portal(
      bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      FILE_CHOOSER_XML, [&](const BusCall& call) -> GVariant* {
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        g_variant_get(call.parameters, "(&s&s@a{sv})", nullptr, &title, &options);
        // These defaults remain when an option is missing. A request without "directory" is
        // recorded as false, which is what the pick of a results file expects.
        const gchar* token = "none";
        gboolean directory = FALSE;
        g_variant_lookup(options, "handle_token", "&s", &token);
        g_variant_lookup(options, "directory", "b", &directory);
        // The portal's rule for request paths drops the leading colon of the sender and turns dots
        // into underscores. A sender ":1.42" with token "t" gives
        // "/org/freedesktop/portal/desktop/request/1_42/t". A caller can thus work out the path
        // before it makes the call.
        std::string sender = call.sender.substr(1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        // `token` points into the memory of `options`, so this reference is released only after
        // the handle has been built.
        g_variant_unref(options);
        // The lock is held to the end of the handler because `response` is read further down as
        // well.
        std::scoped_lock hold(lock);
        titles.push_back(title);
        directories.push_back(directory);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        // The URI carries the two UTF-8 bytes of "é" percent-encoded, and the expected path shows
        // that they are decoded.
        const gchar* uris[] = {"file:///srv/photos/caf%C3%A9", nullptr};
        // The URI is sent with a cancelled response too, so the second pick passes only if the
        // response code is checked before the results are used.
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
        // The signal is emitted before the handler returns the handle. A caller that subscribes
        // only after reading the returned handle would miss its answer.
        g_dbus_connection_emit_signal(
            call.bus, call.sender.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
            "Response", g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)),
            nullptr);
        return g_variant_new("(o)", handle.c_str());
      });

  // A zenity on the search path is not needed while the portal answers.
  TempFolder bin;
  make_zenity(bin);
  write_file(bin / "answer.txt", "/from/zenity\n");
  write_file(bin / "status.txt", "0");
  auto environment = desktop(bin.path());
  // This replaces the empty address from `desktop`, which otherwise stands for a session without a
  // bus.
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Companion companion({}, environment);

  EXPECT_EQ(picked(companion, "folder"),
            Json({{"path", "/srv/photos/caf\u00e9"}, {"fallback", false}}));
  {
    std::scoped_lock hold(lock);
    response = 1;  // the user cancels the next one
  }
  EXPECT_EQ(picked(companion, "jsonl"), Json({{"path", ""}, {"fallback", false}}));
  std::scoped_lock hold(lock);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Choose a photo folder", "Choose saved Ombriel results"}));
  EXPECT_EQ(directories, (std::vector<bool>{true, false}));
  EXPECT_FALSE(fs::exists(bin / "arguments.txt"));
}

TEST(PickerChild, ADialogOpenPastTheLimitIsEndedWithItsChild) {
  TempFolder bin;
  // `$$` is the script's own process and `$PPID` the one that started it. The exec keeps the
  // process number, so dialog.pid names the sleeping program itself and not a shell waiting for
  // it.
  write_file(bin / "zenity", "#!/bin/sh\necho $$ > '" + (bin / "dialog.pid").string() +
                                 "'\necho $PPID > '" + (bin / "child.pid").string() +
                                 "'\nexec sleep 600\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  // The companion itself is the child, started through a script that gives it the desktop.
  std::string exports;
  for (const auto& [name, value] : desktop(bin.path())) exports += name + "='" + value + "' ";
  // `run_picker` takes a program and no environment, so the desktop variables are set in this
  // wrapper. Its exec puts the companion in the wrapper's process, and `"$@"` passes the arguments
  // on unchanged.
  write_file(bin / "companion", "#!/bin/sh\nexport " + exports + "\nexec '" +
                                    testing_support::companion_binary().string() + "' \"$@\"\n");
  fs::permissions(bin / "companion", fs::perms::owner_all);
  TempFolder workspace;
  fs::path root = fs::canonical(workspace.path());

  // The dialog would sleep for 600 seconds, so with a limit of 5 only the limit can end this pick.
  PickerAnswer answer = run_picker(root, "folder", bin / "companion", std::chrono::seconds(5));
  EXPECT_EQ(answer.path, "");
  EXPECT_TRUE(answer.fallback);
  EXPECT_EQ(answer.message, PASTE);
  // This stops the test if the dialog never started. Otherwise the conversions below would fail on
  // missing numbers.
  ASSERT_TRUE(fs::exists(bin / "dialog.pid"));
  pid_t dialog = std::stoi(read_file(bin / "dialog.pid"));
  pid_t child = std::stoi(read_file(bin / "child.pid"));
  // The check is repeated because the processes may take a moment to disappear after `run_picker`
  // has returned.
  EXPECT_TRUE(eventually([&] { return !running(dialog) && !running(child); }, 10));
  EXPECT_TRUE(no_picker_folders(root));
  // An unknown kind is a caller's mistake and throws, whereas a dialog that fails or runs too long
  // is reported inside the answer.
  EXPECT_THROW(run_picker(root, "photos", bin / "companion"), ValidationError);
}

}  // namespace
}  // namespace companion
