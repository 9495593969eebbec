/*
 * Forwards GET requests with their query and POST requests with their body to one route table,
 * built at construction and shared by all calls.
 */
#include "companion/api/local_api.h"

namespace companion {

LocalApi::LocalApi(std::shared_ptr<App> app) : app_(std::move(app)), routes_(build_routes()) {}

Reply LocalApi::get(const std::string& path, const Query& query) {
  return routes_.dispatch(*app_, Request{.method = "GET", .path = path, .query = query});
}

Reply LocalApi::post(const std::string& path, const Json& body) {
  return routes_.dispatch(*app_, Request{.method = "POST", .path = path, .body = body});
}

}  // namespace companion
