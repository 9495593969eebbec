// A small HTTP/1.1 server for the local review service: listens on 127.0.0.1 only, plain or
// with TLS, and answers one request per connection, each on a thread of its own. A client gets
// 30 seconds to send its whole request; beyond 256 connections at once a plain connection is
// answered 503 {"detail": "The local review service is busy."} (a TLS one is closed). The port
// is bound with address reuse, so a restarted service gets it back at once.
#ifndef SERVICE_HTTP_SERVER_H_
#define SERVICE_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/json_text.h"

namespace service {

// One request as the handler sees it. Header names are lower case; a repeated header keeps
// its first value.
struct Request {
  std::string method;
  std::string path;   // the target up to "?"
  std::string query;  // the target after "?", still percent-encoded
  std::map<std::string, std::string> headers;
  std::string body;
  std::string origin;  // scheme "://" Host header, as the client addressed this server
};

// One answer. When `raw` is set it is written to the connection byte for byte instead (the
// failure injection uses this to send broken answers), after `delay` seconds either way.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> raw;
  double delay = 0;
};

// A JSON answer with `body` and `status`.
Response json_response(const vantrel::Json& body, int status = 200);

// A JSON error answer {"detail": detail}, the error form the companion's client reads.
Response error_answer(int status, const vantrel::Json& detail);

// A text answer of `content_type` (an HTML page, for example).
Response text_response(int status, const std::string& content_type, std::string body);

using Handler = std::function<Response(const Request&)>;

// The certificate chain and private key files (PEM) for HTTPS.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

// Owns the listening socket. The handler is called concurrently from connection threads and
// must be thread-safe; an exception it throws becomes a JSON 500 answer.
class HttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port). Throws std::exception when the port or the TLS
  // files cannot be used.
  HttpServer(Handler handler, uint16_t port, std::optional<TlsFiles> tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", with the port actually bound.
  std::string origin() const;

  // Accepts connections until the process ends.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes form or query text ("+" is a space).
std::string form_decode(const std::string& text);

// The value of `name` in an "a=1&b=2" form or query, decoded; empty when absent.
std::string form_value(const std::string& form, const std::string& name);

}  // namespace service

#endif  // SERVICE_HTTP_SERVER_H_
