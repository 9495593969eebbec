// The application's own routes: its state and quitting.
#include "companion/app/app.h"
#include "companion/api/routes.h"

namespace companion {

void add_app_routes(RouteTable& table) {
  table.add("GET", "/api/state", [](App& app, const Request&) { return app.state(); });
  table.add("POST", "/api/quit", [](App& app, const Request&) {
    app.reviewer->pause();
    Reply reply = OrderedJson{
        {"message", "The companion is closing. Your library is saved on this computer."}};
    // The process may end within one poll of the serving loop; answer first.
    reply.after_sent = [&app] { app.request_shutdown(); };
    return reply;
  });
}

}  // namespace companion
