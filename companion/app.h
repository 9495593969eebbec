// The application object: owns the catalog and everything the local API's routes share, the
// session token and the locks the routes take.
//
// Lifetime: built once per process after the workspace is locked, always through
// std::make_shared, because connection threads are never waited for: each one keeps the App
// alive until it has finished, even after the launcher's shutdown sequence has run.
//
// Locks, outermost first; a route holds at most one of them and may enter the catalog lock
// (`Store::lock`) and the service client's lock while holding it:
//   file_lock      bulk file actions: rescan, Perfect Shot select and clear, export, import,
//                  organization plan and execute
//   pair_lock      `pairing` and the pairing calls
//   quote_lock     `queue_quotes` and the start of a quoted review
//   preview_locks  preview and thumbnail preparation, one per first hex digit of a photo id
#ifndef COMPANION_APP_H_
#define COMPANION_APP_H_

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/cloud.h"
#include "companion/http_request.h"
#include "companion/quotes.h"
#include "companion/reviewer.h"
#include "companion/routes.h"
#include "companion/scan_progress.h"
#include "companion/store.h"

namespace companion {

class LocalServer;

class App {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Opens the catalog of `workspace` (Store), builds the service client for the origin
  // `service` unless an already built `cloud` is given, and makes a new session token. Throws
  // what Store throws and Cloud's ValidationError for an origin it refuses. The App is only
  // ever shared: a review worker left behind by close() keeps it alive until it is done.
  static std::shared_ptr<App> create(const std::filesystem::path& workspace,
                                     const std::string& service,
                                     std::shared_ptr<Cloud> cloud = nullptr);
  App(Key, const std::filesystem::path& workspace, const std::string& service,
      std::shared_ptr<Cloud> cloud);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the review workers (waiting at most 2 seconds for them) and nothing else; the catalog
  // stays usable for requests still running. Safe to call more than once. A worker still inside
  // a service call is left behind; it keeps this App alive until it is done.
  void close();

  // The application state answered by GET "/api/state": `libraries`, `counts`, `queue` (the
  // review workers' state), `workspace`, `service`, `account` (the client's cached account),
  // `connected` and `credential_store`, in that order. Never calls the service. Thread-safe.
  OrderedJson state();

  // The local API: runs the route for `path` (as sent, not decoded). GET answers with a JSON
  // document or bytes; POST with a JSON object. Throws NotFoundError "That local endpoint does
  // not exist." for an unknown path, and whatever the route throws. Thread-safe.
  Reply api_get(const std::string& path, const Query& query);
  Reply api_post(const std::string& path, const Json& body);

  // Asks the server that registered itself to stop serving, from a short-lived thread of its
  // own (the stop waits for the serving loop, which may be serving this very request). Does
  // nothing when no server is registered. Thread-safe.
  void request_shutdown();

  Store store;
  const std::shared_ptr<Cloud> cloud;  // the review service client, shared with the workers
  const std::string service;           // the review service origin, as the client checked it
  // 32 random bytes as URL-safe Base64 without padding (43 characters); new at every start,
  // written once here and only read afterwards.
  const std::string token;

  std::mutex file_lock;
  std::mutex pair_lock;
  std::optional<Json> pairing;  // the device pairing under way, under pair_lock
  std::mutex quote_lock;
  std::map<std::string, QueueQuote> queue_quotes;  // quote id -> quote, under quote_lock
  std::array<std::mutex, 16> preview_locks;        // by the first hex digit of the photo id

  // The review workers on `store` and `cloud`; their threads start with the App.
  const std::unique_ptr<Reviewer> reviewer;
  ScanProgress scan_progress;  // of the rescan running under file_lock

  // Set once by LocalServer::create before any connection is accepted.
  std::weak_ptr<LocalServer> server;

 private:
  const RouteTable routes_;
};

}  // namespace companion

#endif  // COMPANION_APP_H_
