// The loopback HTTP server of the workbench and the local API.
//
// It listens on 127.0.0.1 only, HTTP/1.0 style: one request per connection, closed after the
// answer, identified as "OmbrielLocal". One event loop accepts connections and reads request
// heads; a connection gets a detached thread of its own only once its whole head has arrived.
// What a local process can hold is bounded (see ServerLimits): a head that does not arrive in
// time is answered 400 "The local request timed out."; beyond the connection cap the oldest
// connection still sending its head is answered so, or, when every connection is already being
// served, the new one is answered 503 "The companion is busy. Try again in a moment.", which is
// also the answer when the process runs out of descriptors or threads. Every request passes the
// guard below before anything else reads it; API requests go to the request handler, other GETs to
// the workbench's static files. Requests are never logged.
//
// The guard, in order; the first failure answers and ends the request:
//   1. peer address exactly 127.0.0.1, else 403 "This companion accepts only local connections."
//   2. exactly one Host header equal to "127.0.0.1:<port>", else 403 "Invalid local host."
//   3. at most one Origin header, equal to the server origin, else 403 "This request came from
//      another website."
//   4. POST: exactly one Origin header, else 403 "Local changes need a same-origin request."
//   5. first Sec-Fetch-Site not "cross-site", else 403 "Cross-site requests are not allowed."
//   6. "/api/" and every POST: exactly one "X-Ombriel-Session" header equal to the session token
//      (constant-time), else 401 "Open the companion from its launcher to connect this browser
//      tab."
//
// POST bodies must be JSON objects ("application/json", any parameters), announced by exactly
// one Content-Length of at most MAX_BODY_BYTES and no Transfer-Encoding; they are read, and
// every answer is written, with ServerLimits::io_timeout as the socket timeout.
#ifndef COMPANION_HTTP_LOCAL_SERVER_H_
#define COMPANION_HTTP_LOCAL_SERVER_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "companion/http/request_handler.h"

namespace companion {

// The largest POST body accepted.
inline constexpr int64_t MAX_BODY_BYTES = 2'097'152;

// What one client may hold of the server.
struct ServerLimits {
  // From accepting a connection until its whole request head has arrived.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // For each wait while reading a body or writing an answer.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  // Connections open at once; 0 derives it from the process's open-file limit.
  int max_connections = 0;
};

// The answer to a failure: HTTP status and the text of the JSON member `error`.
struct ErrorAnswer {
  int status;
  std::string message;
};

// The one mapping from a failure anywhere in the system to an HTTP answer, by kind in this
// order: CloudError -> its status when 401, 402, 403, 409, 428 or 429, else 502, with its
// message; NotFoundError -> 404 with its message; ValidationError and the other user-correctable
// failures (operating-system errors, JSON syntax and type errors, invalid arguments) -> 400 with
// the message cut to its first 1,500 characters; ImageLoadError (a photo that cannot be read
// or decoded) and DiskFullError -> 500 with their own message, as the user must act on them;
// DecodeBusy (the decode budget stayed full) -> 503 with its message;
// anything else -> 500 "This local action could not finish. Your saved library is still
// available."
ErrorAnswer error_answer(std::exception_ptr error);

class LocalServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port chosen by the system, without address reuse) for
  // `handler`. Throws boost::system::system_error when the port cannot be bound (e.g. in use).
  static std::shared_ptr<LocalServer> create(std::shared_ptr<RequestHandler> handler, int port = 0,
                                             ServerLimits limits = {});
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer();

  // "http://127.0.0.1:" and the bound port, no trailing slash.
  const std::string& origin() const { return origin_; }
  int port() const { return port_; }

  // Accepts connections and reads their heads on the calling thread until shutdown() is
  // requested or `stop` returns true; both are looked at every `poll`. Each request is then
  // served on a new detached thread that keeps the handler alive until it finishes; connections
  // still sending their head when serving ends are closed. Call from one thread at a time.
  void serve_forever(std::function<bool()> stop = {},
                     std::chrono::milliseconds poll = std::chrono::milliseconds(250));

  // Asks serve_forever to end and waits until it has (returns at once when it is not running).
  // Thread-safe; must not be called from the thread running serve_forever.
  void shutdown();

  // Closes the listening socket; connection threads still running are not waited for.
  void close();

 private:
  struct Arriving;

  LocalServer(std::shared_ptr<RequestHandler> handler, int port, ServerLimits limits);
  // The event loop's side; all of these run on the thread of serve_forever only.
  void accept_next();
  void refuse_at_descriptor_limit();
  void admit(boost::asio::ip::tcp::socket socket);
  void read_head(const std::shared_ptr<Arriving>& arriving);
  void dispatch(const std::shared_ptr<Arriving>& arriving);
  void drop(std::shared_ptr<Arriving> arriving, int status, const char* message);

  std::shared_ptr<RequestHandler> handler_;
  ServerLimits limits_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_pause_;
  int port_ = 0;
  std::string origin_;
  // Kept open so that a connection can still be accepted, and answered, when the process has
  // run out of descriptors.
  int reserve_fd_ = -1;
  // Connections whose heads are still arriving, oldest first.
  std::list<std::shared_ptr<Arriving>> arriving_;
  // Connections open, arriving or served; connection threads may outlive the server.
  std::shared_ptr<std::atomic<int>> open_connections_ = std::make_shared<std::atomic<int>>(0);

  std::atomic<bool> shutdown_requested_{false};
  std::mutex serving_lock_;
  std::condition_variable serving_changed_;
  bool serving_ = false;
};

}  // namespace companion

#endif  // COMPANION_HTTP_LOCAL_SERVER_H_
