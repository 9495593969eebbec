// The transfer routes: exporting saved reviews with sidecar copies, showing a finished export
// in the file manager, and importing saved results. Export and import run under the file lock,
// apart from scans, rankings and organization.
#include <mutex>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/platform/file_manager.h"
#include "companion/search/selection.h"
#include "companion/transfer/export.h"
#include "companion/transfer/import.h"

namespace companion {

void add_transfer_routes(RouteTable& table) {
  table.add("POST", "/api/export", [](App& app, const Request& request) -> Reply {
    std::scoped_lock hold(app.file_lock);
    const std::vector<PhotoRow> photos = select(app.store, request.body, true);
    const auto colors = request.body.find("colors");
    return export_results(app.store, photos, request.text("destination"),
                          request.text("profile", "capture_one"),
                          colors == request.body.end() ? Json() : *colors, app.env);
  });
  // Only a folder this companion wrote as a finished export, never a path of the request's
  // choosing: the request names the folder the export answered with.
  table.add("POST", "/api/export/open", [](App& app, const Request& request) -> Reply {
    const std::string directory = request.text("directory");
    check_finished_export(app.store, directory);
    show_in_file_manager(directory);
    return Json{{"opened", directory}};
  });
  table.add("POST", "/api/import", [](App& app, const Request& request) -> Reply {
    std::scoped_lock hold(app.file_lock);
    return import_results(app.store, request.text("library"), request.text("path"));
  });
}

}  // namespace companion
