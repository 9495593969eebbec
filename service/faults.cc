/*
 * Decides, request by request, whether a queued rule or the real handler supplies the answer. add
 * validates rules and queues them; answer lets take record the request and use up the first match,
 * then builds a made-up response or calls the handler, and finally applies the merge and the
 * delay. The queue, call counts and last requests share one mutex, which is released before a
 * response is produced.
 */
#include "service/faults.h"

#include <stdexcept>

namespace service {
namespace {

// Used only for the status line of a truncated answer, which is written by hand; other codes get a
// neutral word.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The presence of a name decides, not its value: {"truncate": false} already asks for a made-up
// answer, with status 500 and an empty body.
bool made_up(const Json& rule) {
  for (const char* name :
       {"status", "json", "text", "size", "location", "headers", "content_type", "truncate"}) {
    if (rule.contains(name)) return true;
  }
  return false;
}

Response made_up_answer(const Json& rule) {
  Response response;
  response.status = rule.value("status", 500);
  // When several body sources are given, "size" wins over "json", and "json" over "text".
  if (rule.contains("size")) {
    size_t size = rule["size"].get<size_t>();
    // The wrapper {"pad":""} takes 10 bytes, so size 12 gives {"pad":"xx"}. Below 10 the wrapper
    // does not fit and the body is just that many x characters.
    response.body =
        size < 10 ? std::string(size, 'x') : "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
  } else if (rule.contains("json")) {
    response.body = rule["json"].dump();
  } else {
    response.body = rule.value("text", "");
  }
  response.content_type =
      rule.value("content_type", rule.contains("text") ? "text/html" : "application/json");
  Json headers = rule.value("headers", Json::object());
  for (const auto& [name, value] : headers.items()) {
    response.headers.emplace_back(name, value.get<std::string>());
  }
  if (rule.contains("location")) {
    response.headers.emplace_back("Location", rule["location"].get<std::string>());
  }
  if (rule.value("truncate", false)) {
    // Declares 1000 bytes more than will follow: a 20-byte body is announced as 1020, so the
    // client sees the connection end early. The head is built as text because the normal path
    // computes a matching length.
    std::string raw = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) +
                      "\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size() + 1000) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) raw += name + ": " + value + "\r\n";
    response.raw = raw + "\r\n" + response.body;
  }
  return response;
}

void check(const Json& rule) {
  // The object test must stay first, as value() throws a different exception on other JSON types.
  // The unsigned tests refuse negative numbers; "json" may hold anything and unknown names pass.
  bool ok = rule.is_object() && rule.value("path", Json()).is_string() &&
            (!rule.contains("method") || rule["method"].is_string()) &&
            (!rule.contains("times") || rule["times"].is_number_unsigned()) &&
            (!rule.contains("delay") || rule["delay"].is_number()) &&
            (!rule.contains("status") || rule["status"].is_number_unsigned()) &&
            (!rule.contains("size") || rule["size"].is_number_unsigned()) &&
            (!rule.contains("text") || rule["text"].is_string()) &&
            (!rule.contains("location") || rule["location"].is_string()) &&
            (!rule.contains("content_type") || rule["content_type"].is_string()) &&
            (!rule.contains("truncate") || rule["truncate"].is_boolean()) &&
            (!rule.contains("merge") || rule["merge"].is_object());
  if (ok && rule.contains("headers")) {
    ok = rule["headers"].is_object();
    for (const auto& value : rule["headers"]) ok = ok && value.is_string();
  }
  if (!ok) throw std::invalid_argument("A failure rule is malformed.");
}

}  // namespace

void Faults::add(const Json& rules) {
  Json list = rules.is_array() ? rules : Json::array({rules});
  // The whole list is checked before the first rule is queued, so one malformed rule leaves the
  // queue as it was.
  for (const Json& rule : list) check(rule);
  std::lock_guard lock(mutex_);
  for (const Json& rule : list) rules_.push_back(rule);
}

void Faults::reset() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  calls_.clear();
  last_ = Json::object();
}

std::optional<Json> Faults::take(const Request& request) {
  std::lock_guard lock(mutex_);
  std::string key = request.method + " " + request.path;
  // Counted before the search for a rule, so requests that reach the real handler are recorded
  // too. The key leaves out the query.
  ++calls_[key];
  // The record is readable by anyone on loopback: it keeps the scheme of a credential, never
  // the credential itself.
  Json headers = request.headers;
  if (headers.contains("authorization")) {
    std::string value = headers["authorization"];
    headers["authorization"] = value.substr(0, value.find(' ')) + " (hidden)";
  }
  last_[key] = {{"headers", headers}, {"body", request.body}};
  // Rules are tried in the order they were added, so an earlier general rule is used before a
  // later specific one.
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if ((*rule)["path"] != request.path ||
        (rule->contains("method") && (*rule)["method"] != request.method)) {
      continue;
    }
    // Copied first, because erase destroys the queued rule.
    Json found = *rule;
    int times = rule->value("times", 1);
    // With "times" 3 the stored count goes to 2, then 1, and the third match removes the rule. A
    // value of 0 still answers once.
    if (times <= 1) {
      rules_.erase(rule);
    } else {
      (*rule)["times"] = times - 1;
    }
    return found;
  }
  return std::nullopt;
}

Response Faults::answer(const Request& request, const std::function<Response()>& real) {
  std::optional<Json> rule = take(request);
  if (!rule) return real();
  Response response = made_up(*rule) ? made_up_answer(*rule) : real();
  if (rule->contains("merge")) {
    // Parses without exceptions; a body that is not a JSON object is left unchanged. In a merge
    // patch a null removes the member, so {"a": null} drops "a".
    Json body = Json::parse(response.body, nullptr, false);
    if (body.is_object()) {
      body.merge_patch((*rule)["merge"]);
      response.body = body.dump();
    }
  }
  // Only stores the wait, replacing any delay set by the handler; the sleep happens when the
  // response is sent.
  response.delay = rule->value("delay", 0.0);
  return response;
}

Json Faults::record() const {
  std::lock_guard lock(mutex_);
  return {{"calls", calls_}, {"last", last_}};
}

}  // namespace service
