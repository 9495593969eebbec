/*
 * Only the main thread gets through to the system alert; its answer about whether anything was
 * shown is returned unchanged.
 */
#include "companion/platform/native_message.h"

#include "companion/core/errors.h"
#include "companion/platform/main_thread.h"
#include "companion/platform/system_dialogs.h"

namespace companion {

bool show_message(const std::string& title, const std::string& message) {
  if (!is_main_thread()) {
    throw ValidationError("A native startup message must run on the main thread.");
  }
  return show_system_message(title, message);
}

}  // namespace companion
