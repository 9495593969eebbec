// The application object: wires together the catalog, the service client, the review workers
// and the small objects the local API's routes share. It holds no logic of its own beyond its
// state summary; each part it owns guards its own state.
//
// Lifetime: built once per process after the workspace is locked, always through
// std::make_shared, because connection threads are never waited for: each one keeps the App
// alive until it has finished, even after the launcher's shutdown sequence has run.
//
// Locks, outermost first; a route holds at most one of them and may enter the locks of the
// parts below while holding it:
//   file_lock      bulk file actions: rescan, Perfect Shot select and clear, export, import,
//                  organization plan and execute, sidecars written in place
//   the organizer's execution lock, taken inside file_lock by an execution.
//   pairing, quotes and preview_locks each take their own lock inside their operations.
#ifndef COMPANION_APP_APP_H_
#define COMPANION_APP_APP_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "companion/account/cloud.h"
#include "companion/account/pairing.h"
#include "companion/catalog/scan_progress.h"
#include "companion/catalog/store.h"
#include "companion/core/env.h"
#include "companion/http/local_server.h"
#include "companion/organize/organizer.h"
#include "companion/review/image_preparation.h"
#include "companion/review/preview_locks.h"
#include "companion/review/quotes.h"
#include "companion/review/reviewer.h"
#include "companion/search/photo_listing.h"

namespace companion {

// What a caller may supply instead of the parts App builds itself.
struct AppParts {
  std::shared_ptr<Cloud> cloud;  // when null, a client for the `service` origin is built
  Env* env = &Env::system();     // clocks and environment; must outlive the App
};

class App {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Opens the catalog of `workspace` (Store), builds the service client for the origin
  // `service` unless `parts` brings one, starts the review workers and makes a new session
  // token. Throws what Store throws and Cloud's ValidationError for an origin it refuses. The
  // App is only ever shared: a review worker left behind by close() keeps it alive until it is
  // done.
  static std::shared_ptr<App> create(const std::filesystem::path& workspace,
                                     const std::string& service, AppParts parts = {});
  App(Key, const std::filesystem::path& workspace, const std::string& service, AppParts parts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the review workers (waiting at most 2 seconds for them) and the image preparer (after
  // the image it is making) and nothing else; the catalog stays usable for requests still
  // running. Safe to call more than once. A worker still inside
  // a service call is left behind; it keeps this App alive until it is done.
  void close();

  // The application state answered by GET "/api/state": `libraries`, `counts`, `queue` (the
  // review workers' state), `workspace`, `service`, `account` (the client's cached account),
  // `connected`, `credential_store`, `revision` (the catalog revision, Store::revision, taken
  // before the rest was read) and `preparation` (ImagePreparer::state), in that order. Never calls
  // the service. Thread-safe.
  OrderedJson state();

  // Asks `server` (when it is still there) to stop serving, from a short-lived thread of its
  // own: the stop waits for the serving loop, which may be serving this very request.
  // Thread-safe.
  void request_shutdown();

  Env& env;
  Store store;
  PhotoListing listing;                // the photo list's rows, kept until `store` changes
  const std::shared_ptr<Cloud> cloud;  // the review service client, shared with the workers
  const std::string service;           // the review service origin, as the client checked it
  // 32 random bytes as URL-safe Base64 without padding (43 characters); new at every start,
  // written once here and only read afterwards.
  const std::string token;

  std::mutex file_lock;
  Pairing pairing;
  // The review workers on `store` and `cloud`; their threads start with the App.
  const std::unique_ptr<Reviewer> reviewer;
  QuoteBook quotes;
  PreviewLocks preview_locks;
  ScanProgress scan_progress;  // of the rescan running under file_lock
  Organizer organizer;         // organization plans on `store`
  // Makes thumbnails and previews after a scan, giving way while the review prepares evidence.
  ImagePreparer preparer;

  // The server serving this App, set once by whoever starts serving, before any connection.
  std::weak_ptr<LocalServer> server;
};

}  // namespace companion

#endif  // COMPANION_APP_APP_H_
