// The one start-up failure the user must see even without a console (Google Chrome not
// opening): a small native alert with a title and a message.
#ifndef COMPANION_PLATFORM_NATIVE_MESSAGE_H_
#define COMPANION_PLATFORM_NATIVE_MESSAGE_H_

#include <string>

namespace companion {

// Shows `title` and `message` natively and returns true once the user has seen it: an AppKit
// alert on macOS and a message box on Windows, each returning when closed; on Linux a desktop
// notification that stays until dismissed, when the session bus offers the freedesktop
// notification service. Returns false when the system offers nothing. Throws ValidationError
// "A native startup message must run on the main thread." before touching any native library
// when called from another thread, and ValidationError (or std::system_error) when a native
// call fails. Main thread only; blocks while the alert is open.
bool show_message(const std::string& title, const std::string& message);

}  // namespace companion

#endif  // COMPANION_PLATFORM_NATIVE_MESSAGE_H_
