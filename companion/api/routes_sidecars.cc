// The in-place sidecar route: the saved verdicts of reviewed photos written into the XMP files
// beside them, each changed sidecar backed up in the workspace first. It runs under the file
// lock, apart from scans, exports and organization, and only after the photographer typed the
// confirmation, since unlike everything else here it changes files in the photo folder.
#include <mutex>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/core/errors.h"
#include "companion/search/selection.h"
#include "companion/transfer/in_place_sidecars.h"

namespace companion {

void add_sidecar_routes(RouteTable& table) {
  table.add("POST", "/api/sidecars/write", [](App& app, const Request& request) -> Reply {
    if (request.text("confirmation") != WRITE_CONFIRMATION) {
      throw ValidationError("Type WRITE to confirm changing the sidecars beside your photos.");
    }
    std::scoped_lock hold(app.file_lock);
    const std::vector<PhotoRow> photos = select(app.store, request.body, true);
    return write_sidecars_in_place(app.store, photos, request.text("profile", "standard"),
                                   request.text("label_policy", "preserve"));
  });
}

}  // namespace companion
