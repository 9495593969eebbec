/*
 * Keeps handlers in two maps keyed by method and path, one for exact paths and one for prefixes.
 * build_routes() lets each group register itself, and dispatch() then tries the exact map before
 * scanning the prefixes.
 */
#include "companion/api/routes.h"

#include <stdexcept>

#include "companion/core/errors.h"

namespace companion {

void RouteTable::add(std::string method, std::string path, Handler handler) {
  // emplace leaves an existing entry untouched, so a repeated route is reported and never replaces
  // the first handler.
  if (!exact_.emplace(std::make_pair(std::move(method), std::move(path)), std::move(handler))
           .second) {
    throw std::logic_error("A local route was added twice.");
  }
}

void RouteTable::add_prefix(std::string method, std::string prefix, Handler handler) {
  if (!prefixes_.emplace(std::make_pair(std::move(method), std::move(prefix)), std::move(handler))
           .second) {
    throw std::logic_error("A local route was added twice.");
  }
}

Reply RouteTable::dispatch(App& app, Request request) const {
  if (auto found = exact_.find({request.method, request.path}); found != exact_.end()) {
    return found->second(app, request);
  }
  const Handler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [key, handler] : prefixes_) {
    const auto& [method, prefix] = key;
    // Two different prefixes of one path cannot have equal length, so the order of the scan does
    // not affect the winner.
    if (method == request.method && request.path.starts_with(prefix) &&
        prefix.size() >= best_length) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  if (best == nullptr) throw NotFoundError("That local endpoint does not exist.");
  // With the prefix "/api/photo/" (11 characters), "/api/photo/ab/preview" leaves "ab/preview".
  request.rest = request.path.substr(best_length);
  return (*best)(app, request);
}

RouteTable build_routes() {
  RouteTable table;
  add_app_routes(table);
  add_account_routes(table);
  add_photo_routes(table);
  add_library_routes(table);
  add_queue_routes(table);
  add_picker_routes(table);
  add_perfect_shot_routes(table);
  add_organize_routes(table);
  add_transfer_routes(table);
  add_sidecar_routes(table);
  return table;
}

}  // namespace companion
