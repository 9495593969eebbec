// The native picker: a folder or a saved results file chosen in the system's own dialog, shown
// by a child process of the companion.
#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/core/executable.h"
#include "companion/platform/picker_child.h"

namespace companion {

void add_picker_routes(RouteTable& table) {
  // No lock: each pick has its own folder and child, so several may be open at once.
  table.add("POST", "/api/picker", [](App& app, const Request& request) -> Reply {
    PickerAnswer answer =
        run_picker(app.store.root(), request.text("kind", "folder"), executable_path());
    OrderedJson reply = {{"path", answer.path}, {"fallback", answer.fallback}};
    if (!answer.message.empty()) reply["message"] = answer.message;
    return reply;
  });
}

}  // namespace companion
