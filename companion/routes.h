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
#ifndef COMPANION_ROUTES_H_
#define COMPANION_ROUTES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/http_request.h"
#include "vantrel/json_text.h"

namespace companion {

class App;
using OrderedJson = nlohmann::ordered_json;
using vantrel::Json;

// One API request as a handler sees it.
struct Request {
  std::string method;          // "GET" or "POST"
  std::string path;            // as sent, not percent-decoded, e.g. "/api/photo/<id>/preview"
  std::string rest;            // for a prefix route: the part of `path` after the prefix; else ""
  Query query;                 // GET: the decoded form query; POST: empty
  Json body = Json::object();  // POST: the JSON object sent; GET: empty object

  // GET parameter `name`: its first value, or "" when absent.
  std::string param(std::string_view name) const;
  // POST member `name` as text: a string as it is, absent or null as `fallback`, any other
  // value as its JSON text (so 5 reads "5").
  std::string text(std::string_view name, std::string_view fallback = "") const;
};

// What a handler answers with status 200: a JSON document or bytes of a given content type.
struct Reply {
  // A JSON answer; member order is kept as built. Throws ValidationError when `answer` holds
  // NaN or an infinite number (nothing is sent then; the error mapping answers).
  Reply(const OrderedJson& answer);  // NOLINT: handlers return JSON directly
  Reply(const Json& answer);         // NOLINT
  // Bytes sent as they are, e.g. Reply::bytes(jpeg, "image/jpeg").
  static Reply bytes(std::string body, std::string content_type);

  std::string body;
  std::string content_type = "application/json";
  // Runs on the connection thread once the answer has been written (or the client has gone),
  // for actions the client must hear about first, such as stopping the server.
  std::function<void()> after_sent;

 private:
  Reply() = default;
};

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
void add_photo_routes(RouteTable& table);    // photos, photo/{id}, edit
void add_library_routes(RouteTable& table);  // folder, scan-progress, events
void add_queue_routes(RouteTable& table);    // quotes, quoted starts, resume, pause, cancel

}  // namespace companion

#endif  // COMPANION_ROUTES_H_
