// The Perfect Shot routes: the saved shortlist's status, ranking a new one and clearing it, and
// the scenes and bursts the grid stacks photos by. The review of photos that lack a quality
// score starts from a quote, with the queue's routes.
#include <mutex>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/catalog/perfect_shots.h"
#include "companion/curation/perfect_shot_ranking.h"
#include "companion/curation/photo_groups.h"
#include "vantrel/text.h"

namespace companion {

void add_perfect_shot_routes(RouteTable& table) {
  table.add("GET", "/api/perfect-shots", [](App& app, const Request& request) -> Reply {
    return local_status(app.store, vantrel::first_characters(request.param("library"), 100));
  });
  table.add("POST", "/api/perfect-shots/select", [](App& app, const Request& request) -> Reply {
    std::scoped_lock hold(app.file_lock);
    auto percentage = request.body.find("percentage");
    return rank(app.store, app.preview_locks, request.text("library"),
                percentage == request.body.end() ? Json() : *percentage);
  });
  table.add("GET", "/api/photo-groups", [](App& app, const Request& request) -> Reply {
    return photo_groups(app.store, vantrel::first_characters(request.param("library"), 100));
  });
  table.add("POST", "/api/perfect-shots/clear", [](App& app, const Request& request) -> Reply {
    std::scoped_lock hold(app.file_lock);
    return clear_perfect_shots(app.store, request.text("library"));
  });
}

}  // namespace companion
