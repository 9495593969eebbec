#include "companion/http/local_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "companion/core/errors.h"
#include "companion/core/executable.h"
#include "companion/core/parsing.h"
#include "companion/http/http_request.h"
#include "vantrel/text.h"

namespace companion {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

constexpr size_t MAX_ERROR_CHARACTERS = 1500;
constexpr auto BODY_TIMEOUT = std::chrono::seconds(30);
constexpr const char* UNEXPECTED =
    "This local action could not finish. Your saved library is still available.";
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

struct StaticFile {
  const char* path;
  const char* file;
  const char* content_type;
};
constexpr std::array<StaticFile, 3> ASSETS = {{
    {"/", "index.html", "text/html"},
    {"/style.css", "style.css", "text/css"},
    {"/mark.png", "mark.png", "image/png"},
}};

// The workbench's script modules: "/js/<name>.js" with a name of lowercase letters, digits,
// "-" and "_" only, so a request can never name a file outside the assets' "js" folder.
bool is_module_path(std::string_view path) {
  constexpr std::string_view PREFIX = "/js/", SUFFIX = ".js";
  if (!path.starts_with(PREFIX) || !path.ends_with(SUFFIX)) return false;
  std::string_view name = path.substr(PREFIX.size(), path.size() - PREFIX.size() - SUFFIX.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The request failed in a way the HTTP layer answers itself; nothing reached a handler.
struct Answer {
  int status;
  std::string message;
};

// The server's view of its own address, copied into every connection thread.
struct Site {
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string host;    // "127.0.0.1:<port>"
};

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday],
                utc.tm_mday, MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads a whole static file; failures are operating-system errors with the system's wording.
std::string read_asset(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw vantrel::os_error(errno, path.string());
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw vantrel::os_error(errno, path.string());
  }
  return bytes;
}

bool session_matches(const std::string& sent, const std::string& token) {
  bool ascii = std::all_of(sent.begin(), sent.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii && sent.size() == token.size() &&
         CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

// The request guard; returns the refusal, or nullopt when the request may proceed.
std::optional<Answer> refusal(const RequestHead& head, const std::string& peer, const Site& site,
                              const std::string& token, bool authenticated, bool mutation) {
  if (peer != "127.0.0.1") return Answer{403, "This companion accepts only local connections."};
  auto hosts = head.values("Host");
  if (hosts.size() != 1 || hosts[0] != site.host) return Answer{403, "Invalid local host."};
  auto origins = head.values("Origin");
  if (origins.size() > 1 || (origins.size() == 1 && origins[0] != site.origin)) {
    return Answer{403, "This request came from another website."};
  }
  if (mutation && origins.empty()) {
    return Answer{403, "Local changes need a same-origin request."};
  }
  if (head.first("Sec-Fetch-Site") == "cross-site") {
    return Answer{403, "Cross-site requests are not allowed."};
  }
  if (authenticated) {
    auto sessions = head.values("X-Ombriel-Session");
    if (sessions.size() != 1 || !session_matches(sessions[0], token)) {
      return Answer{401, "Open the companion from its launcher to connect this browser tab."};
    }
  }
  return std::nullopt;
}

// One accepted connection: its own I/O context, so reads and writes can carry a timeout while
// looking synchronous to the handler.
class Exchange {
 public:
  Exchange(std::unique_ptr<net::io_context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket)) {}

  std::string peer() {
    beast::error_code error;
    auto endpoint = stream_.socket().remote_endpoint(error);
    if (error || !endpoint.address().is_v4()) return {};
    return endpoint.address().to_string();
  }

  // Reads what is available into `buffer`; returns false at the end of the stream. A time-out
  // throws ValidationError; other failures throw boost::system::system_error.
  bool read_some(std::string& buffer, std::optional<std::chrono::seconds> timeout) {
    std::array<char, 16384> chunk;
    size_t count = 0;
    beast::error_code error;
    arm(timeout);
    stream_.async_read_some(net::buffer(chunk), [&](beast::error_code e, size_t n) {
      error = e;
      count = n;
    });
    run();
    buffer.append(chunk.data(), count);
    if (error == net::error::eof) return count > 0;
    if (error == beast::error::timeout) throw ValidationError("The local request timed out.");
    if (error) throw boost::system::system_error(error);
    return true;
  }

  // Writes all of `bytes`; a client that went away is ignored.
  void write(const std::string& bytes, std::optional<std::chrono::seconds> timeout) {
    arm(timeout);
    net::async_write(stream_, net::buffer(bytes), [](beast::error_code, size_t) {});
    run();
  }

  // Ends the exchange: no more output, then a short wait for the client to close, so unread
  // request bytes do not turn our answer into a connection reset.
  void finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::string discard;
    try {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (discard.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline &&
             read_some(discard, std::chrono::seconds(1))) {
        discard.clear();
      }
    } catch (const std::exception&) {
    }
    stream_.socket().close(ignored);
  }

 private:
  void arm(std::optional<std::chrono::seconds> timeout) {
    if (timeout) {
      stream_.expires_after(*timeout);
    } else {
      stream_.expires_never();
    }
  }

  void run() {
    context_->restart();
    context_->run();
  }

  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
};

std::string response(int status, const std::string& body, const std::string& content_type) {
  std::string type = content_type;
  if (type.starts_with("text/")) type += "; charset=utf-8";
  std::string reason(beast::http::obsolete_reason(static_cast<beast::http::status>(status)));
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
  head += "Server: OmbrielLocal\r\n";
  head += "Date: " + http_date() + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "Pragma: no-cache\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "X-Frame-Options: DENY\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head += std::string("Content-Security-Policy: ") + CONTENT_SECURITY_POLICY + "\r\n";
  head += "\r\n";
  return head + body;
}

// Messages may quote what a client sent; invalid UTF-8 in them becomes U+FFFD.
std::string error_body(const std::string& message) {
  return OrderedJson{{"error", message}}.dump(-1, ' ', false,
                                              OrderedJson::error_handler_t::replace);
}

// One request from head to answer. Everything a handler or the body rules throw is answered
// through error_answer; nothing escapes.
class LocalHandler {
 public:
  LocalHandler(Exchange& exchange, RequestHandler& handler, const Site& site)
      : exchange_(exchange), handler_(handler), site_(site) {}

  void serve() {
    std::string buffer;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      size_t searched = buffer.size() > 3 ? buffer.size() - 3 : 0;
      if (!exchange_.read_some(buffer, std::nullopt)) return;  // closed before a whole head
      head_end = find_head_end(buffer, searched);
      if (head_end == std::string::npos && buffer.size() > MAX_REQUEST_HEAD_BYTES) {
        return send_error(431, "The request head is too large.");
      }
    }
    if (head_end > MAX_REQUEST_HEAD_BYTES) {
      return send_error(431, "The request head is too large.");
    }
    auto head = parse_request_head(std::string_view(buffer).substr(0, head_end_text_));
    if (!head) return send_error(400, "Bad request syntax.");
    head_ = std::move(*head);
    body_ = buffer.substr(head_end);
    if (head_.method == "GET") return do_get();
    if (head_.method == "POST") return do_post();
    if (head_.method == "OPTIONS") return send_error(405, "Cross-origin access is not supported.");
    send_error(501, "Unsupported method.");
  }

 private:
  // Index just past the blank line that ends the head, or npos; remembers where the head's text
  // ends. Looks from `from` on.
  size_t find_head_end(const std::string& buffer, size_t from) {
    for (size_t i = from; i < buffer.size(); ++i) {
      if (buffer[i] != '\n') continue;
      if (i >= 1 && buffer[i - 1] == '\n') {
        head_end_text_ = i - 1;
        return i + 1;
      }
      if (i >= 2 && buffer[i - 1] == '\r' && buffer[i - 2] == '\n') {
        head_end_text_ = i - 2;
        return i + 1;
      }
    }
    return std::string::npos;
  }

  bool guard(bool authenticated, bool mutation) {
    auto refused =
        refusal(head_, exchange_.peer(), site_, handler_.session_token(), authenticated, mutation);
    if (refused) send_error(refused->status, refused->message);
    return !refused;
  }

  void do_get() {
    Target target = split_target(head_.target);
    if (!target.scheme.empty() || !target.host.empty() || !target.fragment.empty()) {
      return send_error(400, "Invalid local request.");
    }
    bool authenticated = target.path.starts_with("/api/");
    if (!guard(authenticated, false)) return;
    try {
      if (authenticated) {
        return send_reply(handler_.get(target.path, parse_query(target.query)));
      }
      fs::path assets = executable_path().parent_path() / "assets";
      if (is_module_path(target.path)) {
        return send(200, read_asset(assets / target.path.substr(1)), "text/javascript");
      }
      auto asset = std::find_if(ASSETS.begin(), ASSETS.end(),
                                [&](const StaticFile& file) { return target.path == file.path; });
      if (asset == ASSETS.end()) throw NotFoundError("Page was not found.");
      send(200, read_asset(assets / asset->file), asset->content_type);
    } catch (...) {
      send_failure(std::current_exception());
    }
  }

  void do_post() {
    if (!guard(true, true)) return;
    Target target = split_target(head_.target);
    if (!target.scheme.empty() || !target.host.empty() || !target.query.empty() ||
        !target.fragment.empty()) {
      return send_error(400, "Invalid local request.");
    }
    std::string type = head_.first("Content-Type").value_or("");
    if (lower(std::string(trim_blanks(type.substr(0, type.find(';'))))) != "application/json") {
      return send_error(415, "A JSON request is required.");
    }
    timeout_ = BODY_TIMEOUT;
    try {
      auto transfer = head_.first("Transfer-Encoding");
      auto lengths = head_.values("Content-Length");
      if ((transfer && !transfer->empty()) || lengths.size() != 1) {
        throw ValidationError("A bounded request body is required.");
      }
      std::optional<int64_t> length = content_length(lengths[0]);
      if (!length || *length < 0 || *length > MAX_BODY_BYTES) {
        return send_error(413, "That local request is too large.");
      }
      while (body_.size() < static_cast<size_t>(*length)) {
        if (!exchange_.read_some(body_, timeout_)) {
          throw ValidationError("The local request was incomplete.");
        }
      }
      body_.resize(*length);
      Json body = parse_body(body_);
      send_reply(handler_.post(target.path, body));
    } catch (...) {
      send_failure(std::current_exception());
    }
  }

  // The value of a Content-Length header: nullopt for a number too large to matter, a
  // ValidationError for text that is not an integer.
  static std::optional<int64_t> content_length(const std::string& text) {
    std::optional<int64_t> value = parse_integer(text, false);
    if (!value) throw ValidationError("A bounded request body is required.");
    if (*value > 999'999'999'999'999 || *value < -999'999'999'999'999) return std::nullopt;
    return value;
  }

  // Parses a request body; anything but a JSON object is a ValidationError. Nesting is bounded
  // so that no later recursive walk over the value can exhaust the thread's stack.
  static Json parse_body(const std::string& text) {
    constexpr int MAX_DEPTH = 512;
    Json value;
    try {
      value = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_DEPTH) throw ValidationError("The JSON request is nested too deeply.");
        return true;
      });
    } catch (const Json::parse_error& error) {
      throw ValidationError(error.what());
    }
    if (!value.is_object()) throw ValidationError("A JSON object is required.");
    return value;
  }

  void send_reply(const Reply& reply) {
    send(200, reply.body, reply.content_type);
    if (!reply.after_sent) return;
    try {
      reply.after_sent();
    } catch (const std::exception&) {
      // The answer is out; there is nobody left to tell.
    }
  }

  void send_failure(std::exception_ptr error) {
    ErrorAnswer answer = error_answer(error);
    send_error(answer.status, answer.message);
  }

  void send_error(int status, const std::string& message) {
    send(status, error_body(message), "application/json");
  }

  void send(int status, const std::string& body, const std::string& content_type) {
    exchange_.write(response(status, body, content_type), timeout_);
  }

  Exchange& exchange_;
  RequestHandler& handler_;
  const Site& site_;
  RequestHead head_;
  size_t head_end_text_ = 0;
  std::string body_;
  std::optional<std::chrono::seconds> timeout_;
};

void serve_connection(const Site& site, RequestHandler& handler, Exchange& exchange) {
  try {
    LocalHandler(exchange, handler, site).serve();
  } catch (const std::exception&) {
    // The client went away or broke the protocol; there is nobody left to answer.
  }
  exchange.finish();
}

}  // namespace

ErrorAnswer error_answer(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& cloud) {
    static constexpr int PASSED[] = {401, 402, 403, 409, 428, 429};
    bool passed = std::find(std::begin(PASSED), std::end(PASSED), cloud.status) != std::end(PASSED);
    return {passed ? cloud.status : 502, cloud.what()};
  } catch (const NotFoundError& missing) {
    return {404, missing.what()};
  } catch (const ValidationError& invalid) {
    return {400, vantrel::first_characters(invalid.what(), MAX_ERROR_CHARACTERS)};
  } catch (const std::system_error& system) {  // filesystem errors included
    return {400, vantrel::first_characters(system.what(), MAX_ERROR_CHARACTERS)};
  } catch (const Json::parse_error& syntax) {
    return {400, vantrel::first_characters(syntax.what(), MAX_ERROR_CHARACTERS)};
  } catch (const Json::type_error& type) {
    return {400, vantrel::first_characters(type.what(), MAX_ERROR_CHARACTERS)};
  } catch (const std::invalid_argument& value) {
    return {400, vantrel::first_characters(value.what(), MAX_ERROR_CHARACTERS)};
  } catch (...) {
    return {500, UNEXPECTED};
  }
}

std::shared_ptr<LocalServer> LocalServer::create(std::shared_ptr<RequestHandler> handler,
                                                 int port) {
  return std::shared_ptr<LocalServer>(new LocalServer(std::move(handler), port));
}

LocalServer::LocalServer(std::shared_ptr<RequestHandler> handler, int port)
    : handler_(std::move(handler)), acceptor_(context_) {
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  acceptor_.non_blocking(true);
  port_ = acceptor_.local_endpoint().port();
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
}

LocalServer::~LocalServer() { close(); }

void LocalServer::serve_forever(std::function<bool()> stop, std::chrono::milliseconds poll) {
  {
    std::scoped_lock hold(serving_lock_);
    serving_ = true;
  }
  bool waiting = false;
  bool ready = false;
  while (!shutdown_requested_ && !(stop && stop())) {
    if (!waiting) {
      waiting = true;
      acceptor_.async_wait(tcp::acceptor::wait_read, [&](const boost::system::error_code& error) {
        waiting = false;
        ready = !error;
      });
    }
    context_.restart();
    context_.run_for(poll);
    if (ready) {
      ready = false;
      accept_waiting();
    }
  }
  if (waiting) {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    context_.restart();
    context_.run();
  }
  {
    std::scoped_lock hold(serving_lock_);
    serving_ = false;
    shutdown_requested_ = false;
  }
  serving_changed_.notify_all();
}

void LocalServer::accept_waiting() {
  Site site{origin_, "127.0.0.1:" + std::to_string(port_)};
  while (true) {
    auto context = std::make_unique<net::io_context>();
    boost::system::error_code error;
    tcp::socket socket = acceptor_.accept(*context, error);
    if (error) return;  // nothing more waiting, or the client already left
    auto exchange = std::make_shared<Exchange>(std::move(context), std::move(socket));
    try {
      std::thread([site, handler = handler_, exchange] {
        serve_connection(site, *handler, *exchange);
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started: the socket closes and the client sees the connection end.
    }
  }
}

void LocalServer::shutdown() {
  std::unique_lock hold(serving_lock_);
  if (!serving_) return;
  shutdown_requested_ = true;
  serving_changed_.wait(hold, [&] { return !serving_; });
}

void LocalServer::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace companion
