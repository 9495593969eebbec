// The organization routes: dry-run plans, their execution, a stored plan, and how far the plan
// being executed has got.
#include <mutex>
#include <string_view>

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/core/errors.h"
#include "companion/search/selection.h"

namespace companion {
namespace {

constexpr std::string_view PLAN_PREFIX = "/api/plan/";

// Exactly 32 lowercase hex digits; uppercase digits, a slash or an empty remainder fail.
bool plan_id_shaped(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void add_organize_routes(RouteTable& table) {
  table.add("POST", "/api/organize/plan", [](App& app, const Request& request) -> Reply {
    // Held while the photos are selected and the plan is made, so no folder scan, which takes the
    // same lock, runs in between.
    std::scoped_lock hold(app.file_lock);
    return app.organizer.plan(select(app.store, request.body, true), request.text("action", "COPY"),
                              request.text("destination"));
  });
  table.add("POST", "/api/organize/execute", [](App& app, const Request& request) -> Reply {
    // Held for the whole execution, which keeps folder scans and new plans waiting until it
    // returns.
    std::scoped_lock hold(app.file_lock);
    return app.organizer.execute(request.text("id"), request.text("digest"),
                                 request.text("confirmation"));
  });
  table.add_prefix("GET", std::string(PLAN_PREFIX), [](App& app, const Request& request) -> Reply {
    // A malformed id gets the same answer as an unknown route and never reaches the organizer.
    if (!plan_id_shaped(request.rest)) throw NotFoundError("That local endpoint does not exist.");
    return app.organizer.get(request.rest);
  });
  // Takes no file lock: execution holds it throughout, so a progress request would otherwise wait
  // until the work was over.
  table.add("GET", "/api/organize/progress", [](App& app, const Request&) -> Reply {
    return OrderedJson(to_json(app.organizer.progress()));
  });
}

}  // namespace companion
