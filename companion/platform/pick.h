// The picker child's side of choosing a photo folder or a saved review file: one native dialog
// on the process's main thread.
#ifndef COMPANION_PLATFORM_PICK_H_
#define COMPANION_PLATFORM_PICK_H_

#include <string>

#include "companion/platform/picker_result.h"

namespace companion {

// Shows the dialog for `kind` ("folder": a photo folder; "jsonl": a saved review file) and
// returns the choice, or path "" when the user cancelled. Never throws: an unknown kind, a
// system without a dialog and any failure of the dialog give path "" with fallback true.
// Main thread only.
PickerResult pick(const std::string& kind = "folder");

}  // namespace companion

#endif  // COMPANION_PLATFORM_PICK_H_
