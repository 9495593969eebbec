/*
 * Wires the application's parts together, sums up their state and stops them. The parts hold
 * references to one another, so the order in which the header declares them decides what each
 * constructor may use. `create` finishes the wiring by giving the reviewer a shared pointer to the
 * App.
 */
#include "companion/app/app.h"

#include <thread>

#include "companion/protocol/encoding.h"

namespace companion {

std::shared_ptr<App> App::create(const std::filesystem::path& workspace, const std::string& service,
                                 AppParts parts) {
  auto app = std::make_shared<App>(Key(), workspace, service, std::move(parts));
  app->reviewer->keep_alive(app);
  return app;
}

// Members initialize in declaration order, so `preparer` comes last, after the listing, locks and
// reviewer it uses. `parts.env` must not be null.
App::App(Key, const std::filesystem::path& workspace, const std::string& service, AppParts parts)
    : env(*parts.env),
      store(workspace),
      listing(store),
      cloud(parts.cloud ? std::move(parts.cloud) : std::make_shared<Cloud>(service)),
      service(this->cloud->service()),
      token(random_token(32)),
      pairing(*cloud, env),
      reviewer(std::make_unique<Reviewer>(store, *cloud, ReviewerOptions{.env = &env})),
      quotes(store, *cloud, *reviewer, env),
      organizer(store, env),
      preparer(store, listing, preview_locks, [this] { return reviewer->preparing_evidence(); }) {}

void App::close() {
  reviewer->close();
  preparer.stop();
}

OrderedJson App::state() {
  OrderedJson state;
  // Read first so that a concurrent change is not missed: if revision 7 is read and a write then
  // makes it 8, the reply may hold newer data but still says 7, and a later comparison shows the
  // difference.
  const int64_t revision = store.revision();
  state["libraries"] = store.libraries();
  state["counts"] = store.counts();
  state["queue"] = reviewer->state();
  state["workspace"] = store.root().string();
  state["service"] = service;
  state["account"] = cloud->account_cache();
  state["connected"] = cloud->connected();
  state["credential_store"] = cloud->credential_store();
  state["revision"] = revision;
  state["preparation"] = preparer.state();
  return state;
}

void App::request_shutdown() {
  std::shared_ptr<LocalServer> running = server.lock();
  if (!running) return;
  std::thread([running] { running->shutdown(); }).detach();
}

}  // namespace companion
