// The account routes: the account as the service reports it, device pairing and disconnect.
#include <chrono>

#include "companion/app.h"
#include "companion/errors.h"
#include "companion/routes.h"

namespace companion {
namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Starts a pairing; the record (the service's answer plus `created`) replaces any earlier one.
Reply pair(App& app, const Request&) {
  std::lock_guard lock(app.pair_lock);
  Json record = app.cloud->pair();
  record["created"] = wall_clock_seconds();
  app.pairing = record;
  return OrderedJson{{"user_code", record["user_code"]},
                     {"verification_url", record["verification_url"]},
                     {"expires_in", record["expires_in"]},
                     {"interval", record["interval"]}};
}

// Asks the service whether the user confirmed. The record stays until a poll finishes the
// pairing, so a pending answer or a failure can be polled again.
Reply poll(App& app, const Request&) {
  std::lock_guard lock(app.pair_lock);
  const Json* record = app.pairing ? &*app.pairing : nullptr;
  double lifetime =
      record && (*record)["expires_in"].is_number() ? (*record)["expires_in"].get<double>() : 0;
  if (!record || wall_clock_seconds() > (*record)["created"].get<double>() + lifetime) {
    throw ValidationError("That connection code expired. Start a new connection.");
  }
  OrderedJson answer = app.cloud->finish_pair((*record)["pair_id"], (*record)["device_code"]);
  if (answer["pending"] == false) app.pairing.reset();
  return answer;
}

}  // namespace

void add_account_routes(RouteTable& table) {
  table.add("GET", "/api/account",
            [](App& app, const Request&) -> Reply { return app.cloud->account(); });
  table.add("POST", "/api/account/pair", pair);
  table.add("POST", "/api/account/poll", poll);
  table.add("POST", "/api/account/disconnect", [](App& app, const Request&) -> Reply {
    app.reviewer->pause();
    app.cloud->disconnect();
    return OrderedJson{{"connected", false}};
  });
}

}  // namespace companion
