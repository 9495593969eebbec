#include "companion/platform/pick.h"

#include "companion/platform/system_dialogs.h"

namespace companion {

PickerResult pick(const std::string& kind) {
  if (kind != "folder" && kind != "jsonl") return {"", true};
  try {
    return {run_system_picker(kind), false};
  } catch (...) {
    // Whatever kept the dialog from answering, the user can still type the path.
    return {"", true};
  }
}

}  // namespace companion
