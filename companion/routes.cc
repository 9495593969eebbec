/*
 * Encodes handler answers as JSON text and finds the handler for a request. `build_routes` lets
 * the route groups fill one table; `dispatch` then tries the exact paths, falls back to the
 * prefixes and calls the handler it found. A `Reply` made from JSON is encoded in its constructor,
 * so an answer that cannot be written fails while the reply is being made.
 */
#include "companion/routes.h"

#include <stdexcept>

#include "companion/errors.h"

namespace companion {
namespace {

template <typename Value>
std::string encode(const Value& value) {
  // The dump would write NaN or infinity as null without an error, so such numbers are turned away
  // first.
  if (!vantrel::all_numbers_finite(value)) {
    throw ValidationError("The answer holds a number that is not finite.");
  }
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const typename Value::type_error&) {
    throw ValidationError("The answer holds text that is not valid UTF-8.");
  }
}

}  // namespace

std::string Request::param(std::string_view name) const {
  auto found = query.find(std::string(name));
  return found == query.end() || found->second.empty() ? "" : found->second.front();
}

std::string Request::text(std::string_view name, std::string_view fallback) const {
  auto found = body.find(name);
  if (found == body.end() || found->is_null()) return std::string(fallback);
  if (found->is_string()) return found->get<std::string>();
  return encode(*found);
}

Reply::Reply(const OrderedJson& answer) : body(encode(answer)) {}

Reply::Reply(const Json& answer) : body(encode(answer)) {}

Reply Reply::bytes(std::string body, std::string content_type) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

void RouteTable::add(std::string method, std::string path, Handler handler) {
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
    // Equal lengths pass too, so that an empty prefix can match at length 0. Two different
    // prefixes of one length cannot both start the same path, so there are no ties to settle.
    if (method == request.method && request.path.starts_with(prefix) &&
        prefix.size() >= best_length) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  if (best == nullptr) throw NotFoundError("That local endpoint does not exist.");
  // With the prefix "/api/photo/" (11 characters), "/api/photo/7/preview" leaves "7/preview".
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
  return table;
}

}  // namespace companion
