// The native dialogs of one operating system, each in its own source file
// (system_dialogs_linux.cc, system_dialogs_macos.cc, system_dialogs_windows.cc). Internal to the
// platform folder: callers use show_message (native_message.h) and pick (pick.h). Main thread.
#ifndef COMPANION_PLATFORM_SYSTEM_DIALOGS_H_
#define COMPANION_PLATFORM_SYSTEM_DIALOGS_H_

#include <string>

namespace companion {

// What the dialogs of a picker kind say.
struct DialogTexts {
  const char* title;
  const char* button;  // the accepting button, where the dialog lets it be named
};

inline DialogTexts dialog_texts(const std::string& kind) {
  if (kind == "folder") return {"Choose a photo folder", "Choose folder"};
  return {"Choose saved Ombriel results", "Choose file"};
}

// Shows the start-up alert; true when it was shown (and, where the system can tell, closed),
// false when the system offers no way to show it. Throws ValidationError or std::system_error
// when a native call fails.
bool show_system_message(const std::string& title, const std::string& message);

// Shows the folder dialog (`kind` "folder") or the saved-results file dialog (`kind` "jsonl")
// and returns the chosen path, or "" when the user cancelled. Throws (any exception) when no
// dialog can be shown or the dialog fails.
std::string run_system_picker(const std::string& kind);

}  // namespace companion

#endif  // COMPANION_PLATFORM_SYSTEM_DIALOGS_H_
