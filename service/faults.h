// Failure injection for tests of the companion's service client: queued rules that replace or
// alter the answers of the service's routes (statuses, structured error details, Retry-After,
// redirects, over-long, truncated, non-JSON or slow answers), plus a record of the calls.
// Reachable only when the service runs with --test-control.
#ifndef SERVICE_FAULTS_H_
#define SERVICE_FAULTS_H_

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/http_server.h"
#include "vantrel/json_text.h"

namespace service {

using vantrel::Json;

// A rule is an object:
//   "path" (required), "method" (optional: any method when absent), "times" (default 1);
//   "delay": seconds to wait before answering;
//   a made-up answer when any of "status" (default 500), "json" (any JSON value), "text"
//   (raw body), "size" (a JSON object padded to exactly this many bytes), "location" (sent as
//   Location), "headers" (object of texts), "content_type" or "truncate" (declare a longer
//   body than is sent, then close) is present;
//   otherwise the real answer, with "merge" (an object) merged into its JSON body as a JSON
//   merge patch.
// Thread-safe.
class Faults {
 public:
  // Queues one rule or a list of rules. Throws std::invalid_argument for a malformed rule.
  void add(const Json& rules);
  // Drops every rule and forgets the recorded calls.
  void reset();

  // Records the request (its count and its last headers and body under "METHOD path") and
  // answers it: with the first matching rule, which is used up, or with `real`.
  Response answer(const Request& request, const std::function<Response()>& real);

  // {"calls": {"METHOD path": count}, "last": {"METHOD path": {"headers", "body"}}}.
  Json record() const;

 private:
  std::optional<Json> take(const Request& request);

  mutable std::mutex mutex_;
  std::deque<Json> rules_;
  std::map<std::string, int> calls_;
  Json last_ = Json::object();
};

}  // namespace service

#endif  // SERVICE_FAULTS_H_
