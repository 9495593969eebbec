// One local API request after the guard has passed it, and the answer a handler gives.
#ifndef COMPANION_HTTP_API_EXCHANGE_H_
#define COMPANION_HTTP_API_EXCHANGE_H_

#include <functional>
#include <string>
#include <string_view>

#include "companion/http/http_request.h"
#include "vantrel/json_text.h"

namespace companion {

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

}  // namespace companion

#endif  // COMPANION_HTTP_API_EXCHANGE_H_
