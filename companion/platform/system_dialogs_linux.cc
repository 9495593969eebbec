// The Linux desktop's dialogs. The picker asks, in turn, the XDG desktop portal's file chooser
// on the session bus, then zenity, then kdialog (both run as fixed commands, without a shell,
// and only where a display is set); the start-up message is a notification through the
// freedesktop notification service.
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/core/env.h"
#include "companion/core/process.h"
#include "companion/platform/desktop_portal.h"
#include "companion/platform/picker_result.h"
#include "companion/platform/session_bus.h"
#include "companion/platform/system_dialogs.h"

namespace companion {

namespace {

// How one dialog program is asked for a picker kind and how it answers: status 0 with the
// path and a line break on standard output, 1 when the user cancelled.
struct DialogProgram {
  const char* name;
  std::vector<std::string> (*arguments)(const std::string& kind);
};

std::vector<std::string> zenity_arguments(const std::string& kind) {
  std::string title = std::string("--title=") + dialog_texts(kind).title;
  if (kind == "folder") return {"--file-selection", "--directory", title};
  return {"--file-selection", title, "--file-filter=Review records (*.jsonl) | *.jsonl",
          "--file-filter=All files | *"};
}

std::vector<std::string> kdialog_arguments(const std::string& kind) {
  std::string home = Env::system().variable("HOME").value_or("/");
  if (kind == "folder") {
    return {"--title", dialog_texts(kind).title, "--getexistingdirectory", home};
  }
  return {"--title", dialog_texts(kind).title, "--getopenfilename", home,
          "*.jsonl|Review records (*.jsonl)"};
}

const DialogProgram DIALOG_PROGRAMS[] = {{"zenity", zenity_arguments},
                                         {"kdialog", kdialog_arguments}};

std::optional<std::string> program_pick(const std::string& kind) {
  Env& env = Env::system();
  if (env.variable("DISPLAY").value_or("").empty() &&
      env.variable("WAYLAND_DISPLAY").value_or("").empty()) {
    return std::nullopt;
  }
  for (const DialogProgram& program : DIALOG_PROGRAMS) {
    std::filesystem::path found = find_program(program.name, env.variable("PATH").value_or(""));
    if (found.empty()) continue;
    ProgramRun run = run_program(found, program.arguments(kind), MAX_RESULT_BYTES);
    if (run.status == 1) return std::string();
    if (run.status != 0) throw std::runtime_error(std::string(program.name) + " failed.");
    if (run.output.ends_with('\n')) run.output.pop_back();
    if (run.output.empty()) throw std::runtime_error(std::string(program.name) + " chose nothing.");
    return run.output;
  }
  return std::nullopt;
}

}  // namespace

bool show_system_message(const std::string& title, const std::string& message) {
  BusConnection bus = session_bus();
  if (!bus) return false;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Critical: the notification stays until the user dismisses it.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss@as@a{sv}i)", "The Ombriel", 0u, "dialog-warning", title.c_str(),
                    message.c_str(), g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints),
                    0),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) {
    // No notification service in this session (or it failed): nothing was shown.
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string run_system_picker(const std::string& kind) {
  if (BusConnection bus = session_bus()) {
    if (std::optional<std::string> chosen = portal_pick(bus.get(), kind)) return *chosen;
  }
  if (std::optional<std::string> chosen = program_pick(kind)) return *chosen;
  throw std::runtime_error("This desktop offers no folder or file dialog.");
}

}  // namespace companion
