// The local API's route table: which handler answers which method and path under "/api/".
//
// Routes come in groups, one file each (routes_app.cc, routes_photos.cc, ...). A group is a
// function `add_<group>_routes(RouteTable&)` declared below and called from one line of
// `build_routes` (routes.cc), so adding a group touches two lines here and one there.
//
// A handler runs on the request's connection thread after the request guard and body rules
// passed. It takes the application object and the request, and returns a Reply; it fails by
// throwing one of the error kinds (NotFoundError, ValidationError, CloudError, ...), which the
// server's error mapping turns into the HTTP answer. Handlers run concurrently with each other
// and with the review workers: shared state of `App` is reached only under its locks.
#ifndef COMPANION_API_ROUTES_H_
#define COMPANION_API_ROUTES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/http/api_exchange.h"

namespace companion {

class App;
using Handler = std::function<Reply(App&, const Request&)>;

// Handlers by method and path. Exact paths win over prefixes; among prefixes the longest wins.
// Built once before serving and only read afterwards (safe to read from many threads).
class RouteTable {
 public:
  // Adds the handler for `method` and exactly `path`. A repeated route is a programming error
  // (std::logic_error).
  void add(std::string method, std::string path, Handler handler);
  // Adds the handler for `method` and every path that starts with `prefix` (e.g. "/api/photo/");
  // the handler finds the remainder in Request::rest.
  void add_prefix(std::string method, std::string prefix, Handler handler);

  // Runs the matching handler; throws NotFoundError "That local endpoint does not exist." when
  // none matches. `request.rest` is filled in for prefix routes.
  Reply dispatch(App& app, Request request) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::map<std::pair<std::string, std::string>, Handler> prefixes_;
};

// The complete table of the local API: every group below.
RouteTable build_routes();

// Route groups.
void add_app_routes(RouteTable& table);      // state, quit
void add_account_routes(RouteTable& table);  // account, pairing, disconnect
void add_photo_routes(RouteTable& table);    // photos, photo/{id}, edit, marks
void add_library_routes(RouteTable& table);  // folder, scan-progress, events
void add_queue_routes(RouteTable& table);    // quotes, quoted starts, resume, pause, cancel
void add_picker_routes(RouteTable& table);   // the native folder and file picker
void add_perfect_shot_routes(RouteTable& table);  // Top quality status, ranking and clearing
void add_organize_routes(RouteTable& table);  // organization plans, execution, progress
void add_transfer_routes(RouteTable& table);  // export and import of saved reviews
void add_sidecar_routes(RouteTable& table);   // verdicts written into the sidecars in place

}  // namespace companion

#endif  // COMPANION_API_ROUTES_H_
