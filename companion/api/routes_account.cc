// The account routes: the account as the service reports it, device pairing and disconnect.
#include "companion/api/routes.h"
#include "companion/app/app.h"

namespace companion {

void add_account_routes(RouteTable& table) {
  table.add("GET", "/api/account",
            [](App& app, const Request&) -> Reply { return app.cloud->account(); });
  table.add("POST", "/api/account/pair",
            [](App& app, const Request&) -> Reply { return app.pairing.start(); });
  table.add("POST", "/api/account/poll",
            [](App& app, const Request&) -> Reply { return app.pairing.poll(); });
  table.add("POST", "/api/account/disconnect", [](App& app, const Request&) -> Reply {
    app.reviewer->pause();
    app.cloud->disconnect();
    return OrderedJson{{"connected", false}};
  });
}

}  // namespace companion
