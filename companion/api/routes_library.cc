// The library routes: adding or rescanning a photo folder, how far that scan has got, and the
// recent events.
#include <mutex>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/core/errors.h"
#include "companion/transfer/in_place_sidecars.h"

namespace companion {

void add_library_routes(RouteTable& table) {
  table.add("POST", "/api/folder", [](App& app, const Request& request) -> Reply {
    std::scoped_lock hold(app.file_lock);
    // A rescan could reset the photo a worker is reviewing under its feet.
    if (!app.reviewer->current().is_null()) {
      throw ValidationError("Pause the review and let the current photo finish before rescanning.");
    }
    app.scan_progress.begin();
    struct End {
      ScanProgress& progress;
      ~End() { progress.end(); }
    } end{app.scan_progress};
    OrderedJson library = app.store.add_folder(request.text("path"), app.scan_progress.listener());
    // Verdicts written beside photos whose bytes have changed since describe other pictures now.
    library["sidecars_invalidated"] =
        invalidate_changed_sidecars(app.store, library["id"].get<std::string>());
    app.preparer.prepare_library(library["id"].get<std::string>());
    return library;
  });
  table.add("GET", "/api/scan-progress",
            [](App& app, const Request&) -> Reply { return app.scan_progress.to_json(); });
  table.add("GET", "/api/events", [](App& app, const Request&) -> Reply {
    return OrderedJson{{"events", app.store.recent_events()}};
  });
}

}  // namespace companion
