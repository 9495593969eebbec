/*
 * Builds the shared application object and passes local API calls to its route table. `create` is
 * the way in: it makes the App, then hands the shared pointer to the reviewer. GET and POST calls
 * both become a `Request` that the table dispatches with this App.
 */
#include "companion/app.h"

#include <thread>

#include "companion/encoding.h"
#include "companion/local_server.h"

namespace companion {

std::shared_ptr<App> App::create(const std::filesystem::path& workspace, const std::string& service,
                                 std::shared_ptr<Cloud> cloud) {
  auto app = std::make_shared<App>(Key(), workspace, service, std::move(cloud));
  // Must follow construction, since no shared pointer to the App exists while its constructor
  // runs.
  app->reviewer->keep_alive(app);
  return app;
}

// The parameter hides the member of the same name and may be moved from, hence `this->cloud` in
// the later initializers.
App::App(Key, const std::filesystem::path& workspace, const std::string& service,
         std::shared_ptr<Cloud> cloud)
    : store(workspace),
      cloud(cloud ? std::move(cloud) : std::make_shared<Cloud>(service)),
      service(this->cloud->service()),
      token(random_token(32)),
      reviewer(std::make_unique<Reviewer>(store, *this->cloud)),
      routes_(build_routes()) {}

void App::close() { reviewer->close(); }

OrderedJson App::state() {
  OrderedJson state;
  state["libraries"] = store.libraries();
  state["counts"] = store.counts();
  state["queue"] = reviewer->state();
  state["workspace"] = store.root().string();
  state["service"] = service;
  state["account"] = cloud->account_cache();
  state["connected"] = cloud->connected();
  state["credential_store"] = cloud->credential_store();
  return state;
}

Reply App::api_get(const std::string& path, const Query& query) {
  return routes_.dispatch(*this, Request{.method = "GET", .path = path, .query = query});
}

Reply App::api_post(const std::string& path, const Json& body) {
  return routes_.dispatch(*this, Request{.method = "POST", .path = path, .body = body});
}

void App::request_shutdown() {
  std::shared_ptr<LocalServer> running = server.lock();
  if (!running) return;
  // The captured pointer keeps the server alive until its shutdown returns.
  std::thread([running] { running->shutdown(); }).detach();
}

}  // namespace companion
