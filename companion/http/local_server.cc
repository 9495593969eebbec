#include "companion/http/local_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
constexpr const char* TIMED_OUT = "The local request timed out.";
constexpr const char* BUSY = "The companion is busy. Try again in a moment.";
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

// One admitted connection, served on its own thread with plain blocking-style calls on the
// socket; every wait is bounded by poll, so a silent client costs one descriptor and no event
// loop of its own.
class Exchange {
 public:
  Exchange(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~Exchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const std::string& peer() const { return peer_; }

  // Reads what is available into `buffer`; returns false at the end of the stream. No data
  // within `timeout` throws ValidationError "The local request timed out."; other failures
  // throw std::system_error.
  bool read_some(std::string& buffer, std::optional<std::chrono::milliseconds> timeout) {
    std::array<char, 16384> chunk;
    for (;;) {
      wait_for(POLLIN, timeout);
      const ssize_t count = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (count > 0) {
        buffer.append(chunk.data(), static_cast<size_t>(count));
        return true;
      }
      if (count == 0) return false;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw std::system_error(errno, std::generic_category(), "reading a request");
      }
    }
  }

  // Writes all of `bytes`; a client that went away, or stops reading for `timeout`, is ignored.
  void write(std::string_view bytes, std::chrono::milliseconds timeout) {
    try {
      while (!bytes.empty()) {
        wait_for(POLLOUT, timeout);
        const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put > 0) {
          bytes.remove_prefix(static_cast<size_t>(put));
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return;
        }
      }
    } catch (const ValidationError&) {
    }
  }

  // Ends the exchange: no more output, then a short wait for the client to close, so unread
  // request bytes do not turn our answer into a connection reset.
  void finish() {
    ::shutdown(fd_, SHUT_WR);
    std::string discard;
    try {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (discard.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline &&
             read_some(discard, std::chrono::seconds(1))) {
        discard.clear();
      }
    } catch (const std::exception&) {
    }
  }

 private:
  void wait_for(short events, std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int wait_ms = -1;
      if (timeout) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready > 0) return;
      if (ready == 0) throw ValidationError(TIMED_OUT);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
  }

  int fd_;
  std::string peer_;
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

// Index just past the blank line that ends the head, or npos; looks from `from` on and stores
// where the head's text ends in `text_end` (when given).
size_t find_head_end(std::string_view buffer, size_t from, size_t* text_end = nullptr) {
  for (size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    size_t end = std::string::npos;
    if (i >= 1 && buffer[i - 1] == '\n') end = i - 1;
    if (i >= 2 && buffer[i - 1] == '\r' && buffer[i - 2] == '\n') end = i - 2;
    if (end == std::string::npos) continue;
    if (text_end) *text_end = end;
    return i + 1;
  }
  return std::string::npos;
}

// One request from head to answer. Everything a handler or the body rules throw is answered
// through error_answer; nothing escapes.
class LocalHandler {
 public:
  LocalHandler(Exchange& exchange, RequestHandler& handler, const Site& site,
               const ServerLimits& limits)
      : exchange_(exchange), handler_(handler), site_(site), limits_(limits) {}

  // Answers the request whose first bytes, its whole head among them unless that head is too
  // large, are `received`.
  void serve(std::string received) {
    std::string buffer = std::move(received);
    const size_t head_end = find_head_end(buffer, 0, &head_end_text_);
    if (head_end == std::string::npos || head_end > MAX_REQUEST_HEAD_BYTES) {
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
        if (!exchange_.read_some(body_, limits_.io_timeout)) {
          throw ValidationError("The local request was incomplete.");
        }
      }
      body_.resize(*length);
      Json body = parse_json_body(body_);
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
    exchange_.write(response(status, body, content_type), limits_.io_timeout);
  }

  Exchange& exchange_;
  RequestHandler& handler_;
  const Site& site_;
  const ServerLimits& limits_;
  RequestHead head_;
  size_t head_end_text_ = 0;
  std::string body_;
};

void serve_connection(const Site& site, RequestHandler& handler, const ServerLimits& limits,
                      Exchange& exchange, std::string received) {
  try {
    LocalHandler(exchange, handler, site, limits).serve(std::move(received));
  } catch (const std::exception&) {
    // The client went away or broke the protocol; there is nobody left to answer.
  }
  exchange.finish();
}

// Answers `status` with `message` on a connection no thread serves, as far as its socket takes
// it without waiting, reading what the client already sent so that closing does not reset the
// connection before the answer is read; then closes it.
void answer_and_close(int fd, int status, const char* message) {
  const std::string answer = response(status, error_body(message), "application/json");
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> discard;
  for (int i = 0; i < 16 && ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// The connection cap that leaves descriptors for the work the requests themselves do (catalog,
// photos, previews): at most half of the open-file limit, within [16, 4096].
int derived_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  const auto half = static_cast<int64_t>(limit.rlim_cur / 2);
  return static_cast<int>(std::clamp<int64_t>(half - 32, 16, 4096));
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
  } catch (const ImageLoadError& photo) {
    // Still a failure of this installation or file, but the user must learn which photo and why.
    return {500, vantrel::first_characters(photo.what(), MAX_ERROR_CHARACTERS)};
  } catch (const DiskFullError& full) {
    return {500, full.what()};
  } catch (const DecodeBusy& busy) {
    return {503, busy.what()};
  } catch (...) {
    return {500, UNEXPECTED};
  }
}

// A connection whose request head is still arriving.
struct LocalServer::Arriving {
  explicit Arriving(tcp::socket socket)
      : socket(std::move(socket)), deadline(this->socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer deadline;
  std::string buffer;
  std::array<char, 16384> chunk;
  std::list<std::shared_ptr<Arriving>>::iterator place;
};

std::shared_ptr<LocalServer> LocalServer::create(std::shared_ptr<RequestHandler> handler, int port,
                                                 ServerLimits limits) {
  return std::shared_ptr<LocalServer>(new LocalServer(std::move(handler), port, limits));
}

LocalServer::LocalServer(std::shared_ptr<RequestHandler> handler, int port, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits), acceptor_(context_), accept_pause_(context_) {
  if (limits_.max_connections <= 0) limits_.max_connections = derived_max_connections();
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  acceptor_.non_blocking(true);
  port_ = acceptor_.local_endpoint().port();
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

LocalServer::~LocalServer() {
  close();
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

void LocalServer::serve_forever(std::function<bool()> stop, std::chrono::milliseconds poll) {
  {
    std::scoped_lock hold(serving_lock_);
    serving_ = true;
  }
  context_.restart();
  accept_next();
  while (!shutdown_requested_ && !(stop && stop()) && acceptor_.is_open()) {
    context_.run_for(poll);
    if (context_.stopped()) context_.restart();
  }
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  accept_pause_.cancel();
  for (const auto& arriving : arriving_) {
    arriving->deadline.cancel();
    arriving->socket.close(ignored);
  }
  *open_connections_ -= static_cast<int>(arriving_.size());
  arriving_.clear();
  context_.restart();
  context_.run();
  {
    std::scoped_lock hold(serving_lock_);
    serving_ = false;
    shutdown_requested_ = false;
  }
  serving_changed_.notify_all();
}

void LocalServer::accept_next() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& error) {
    if (error || !acceptor_.is_open()) return;  // cancelled: serving ends
    // Accepted by hand so that running out of descriptors is a plain errno value here rather
    // than an exception or an error object built deep inside the I/O library.
    for (;;) {
      const int fd =
          ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        tcp::socket socket(context_);
        boost::system::error_code adopted;
        socket.assign(tcp::v4(), fd, adopted);
        if (adopted) {
          ::close(fd);
        } else {
          admit(std::move(socket));
        }
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) return refuse_at_descriptor_limit();
      return accept_next();  // nothing more waiting
    }
  });
}

void LocalServer::refuse_at_descriptor_limit() {
  // The waiting client is told instead of being left in the backlog, which would wake this loop
  // again at once; the reserve descriptor makes room for exactly that one accept.
  if (reserve_fd_ >= 0) {
    ::close(reserve_fd_);
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) answer_and_close(fd, 503, BUSY);
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (reserve_fd_ >= 0) return accept_next();
  // Not even the reserve could be had back: wait for descriptors to be freed.
  accept_pause_.expires_after(std::chrono::milliseconds(100));
  accept_pause_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    accept_next();
  });
}

void LocalServer::admit(tcp::socket socket) {
  if (open_connections_->load() >= limits_.max_connections) {
    if (arriving_.empty()) return answer_and_close(socket.release(), 503, BUSY);
    // The slowest sender makes room: a client that is still sending its head after everyone
    // else must not keep the next one out.
    drop(arriving_.front(), 400, TIMED_OUT);
  }
  ++*open_connections_;
  auto arriving = std::make_shared<Arriving>(std::move(socket));
  arriving->place = arriving_.insert(arriving_.end(), arriving);
  arriving->deadline.expires_after(limits_.head_timeout);
  arriving->deadline.async_wait([this, arriving](const boost::system::error_code& error) {
    if (!error && arriving->socket.is_open()) drop(arriving, 400, TIMED_OUT);
  });
  read_head(arriving);
}

void LocalServer::read_head(const std::shared_ptr<Arriving>& arriving) {
  arriving->socket.async_read_some(
      net::buffer(arriving->chunk),
      [this, arriving](const boost::system::error_code& error, size_t count) {
        if (!arriving->socket.is_open()) return;  // answered and closed meanwhile
        const size_t searched = arriving->buffer.size() > 3 ? arriving->buffer.size() - 3 : 0;
        arriving->buffer.append(arriving->chunk.data(), count);
        if (find_head_end(arriving->buffer, searched) != std::string::npos ||
            arriving->buffer.size() > MAX_REQUEST_HEAD_BYTES) {
          return dispatch(arriving);
        }
        if (error) return drop(arriving, 0, nullptr);  // closed before a whole head
        read_head(arriving);
      });
}

void LocalServer::dispatch(const std::shared_ptr<Arriving>& arriving) {
  arriving_.erase(arriving->place);
  arriving->deadline.cancel();
  boost::system::error_code error;
  const auto endpoint = arriving->socket.remote_endpoint(error);
  std::string peer =
      error || !endpoint.address().is_v4() ? std::string() : endpoint.address().to_string();
  const int fd = arriving->socket.release(error);
  if (error) {
    --*open_connections_;
    return;
  }
  try {
    std::thread([site = Site{origin_, "127.0.0.1:" + std::to_string(port_)}, handler = handler_,
                 limits = limits_, fd, peer = std::move(peer),
                 received = std::move(arriving->buffer), open = open_connections_]() mutable {
      Exchange exchange(fd, std::move(peer));
      serve_connection(site, *handler, limits, exchange, std::move(received));
      --*open;
    }).detach();
  } catch (const std::system_error&) {
    --*open_connections_;
    answer_and_close(fd, 503, BUSY);
  }
}

void LocalServer::drop(std::shared_ptr<Arriving> arriving, int status, const char* message) {
  arriving_.erase(arriving->place);
  arriving->deadline.cancel();
  --*open_connections_;
  boost::system::error_code error;
  const int fd = arriving->socket.release(error);
  if (error) {
    arriving->socket.close(error);
  } else if (message) {
    answer_and_close(fd, status, message);
  } else {
    ::close(fd);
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
