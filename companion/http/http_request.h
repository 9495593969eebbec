// The parts of an HTTP/1.x request the local server reads: the request head, the request
// target split into its pieces, and form-encoded queries.
//
// The head is parsed here rather than by a general HTTP parser because the request guard must
// see every header exactly as sent, repeated Host, Origin, session and Content-Length headers
// included, before any of them is interpreted.
#ifndef COMPANION_HTTP_HTTP_REQUEST_H_
#define COMPANION_HTTP_HTTP_REQUEST_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/json_text.h"

namespace companion {

// Largest request head (request line and headers) the server reads.
inline constexpr size_t MAX_REQUEST_HEAD_BYTES = 65536;

// A request line and its headers, in the order received.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;                                       // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // name as sent, value trimmed

  // Every value of the header `name` (matched without regard to case), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value of `name`, or nullopt when absent.
  std::optional<std::string> first(std::string_view name) const;
};

// Parses the head text up to (not including) the blank line that ends it; line ends may be
// CRLF or LF. Returns nullopt for a malformed request line or header line (obsolete line
// folding included) and for versions other than HTTP/1.0 and HTTP/1.1.
std::optional<RequestHead> parse_request_head(std::string_view text);

// A request target split like a URL: `scheme` and `host` are non-empty only for an
// absolute-form or authority-form target ("http://host/x", "//host/x").
struct Target {
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;     // after "?", undecoded
  std::string fragment;  // after "#"
};
Target split_target(std::string_view target);

// Largest nesting of arrays and objects in a request body: no later recursive walk over the value
// can exhaust a thread's stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses a POST body, which must be a JSON object. Throws ValidationError "The JSON request is
// nested too deeply." past MAX_JSON_DEPTH, with the parser's message for a syntax or encoding
// error or a number beyond what a double holds, and "A JSON object is required." for any other
// value. Thread-safe.
vantrel::Json parse_json_body(std::string_view text);

// A decoded form query: each name maps to its values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// Decodes "a=1&b=x+y&a=%C3%A9": pairs split at "&", names and values percent-decoded with "+"
// as a space (invalid UTF-8 becomes U+FFFD), pairs without "=" or with an empty value dropped.
Query parse_query(std::string_view query);

}  // namespace companion

#endif  // COMPANION_HTTP_HTTP_REQUEST_H_
