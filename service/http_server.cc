/*
 * Serves HTTP, or HTTPS when certificate files are given, on the loopback address with one thread
 * per connection. The run loop accepts sockets and hands each to a detached thread, which does the
 * TLS handshake if needed, reads a single request, calls the handler and sends its response before
 * closing. A background thread shuts down sockets whose handshake or request takes too long, and a
 * shared counter limits how many connections are served at once. Small helpers at the end build
 * responses and read form fields.
 */
#include "service/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "companion/core/parsing.h"
#include "vantrel/json_text.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Evidence for one review stage is a few megabytes of Base64; anything far beyond is refused.
constexpr size_t kBodyLimit = 64u << 20;
// What one client may hold: connections served at once, and the time to send a whole request.
constexpr int kMaxConnections = 256;
constexpr auto kRequestDeadline = std::chrono::seconds(30);

// Ends the reads of requests that do not arrive within kRequestDeadline by shutting their
// sockets down, so a silent client cannot hold a thread and a descriptor for good.
class ReadDeadlines {
 public:
  ReadDeadlines()
      : reaper_([this](std::stop_token stop) {
          std::unique_lock hold(lock_);
          while (!stop.stop_requested()) {
            // The predicate is never true, so the wait ends after 250 ms or on a stop request. It
            // releases the lock meanwhile, which lets start and finish run; a late socket is
            // noticed at the first sweep after its deadline.
            tick_.wait_for(hold, stop, std::chrono::milliseconds(250), [] { return false; });
            const auto now = std::chrono::steady_clock::now();
            for (auto entry = deadlines_.begin(); entry != deadlines_.end();) {
              if (entry->second > now) {
                ++entry;
                continue;
              }
              ::shutdown(entry->first, SHUT_RDWR);
              // The socket is shut down but not closed: its connection thread still owns the
              // descriptor and sees its read end. Removing the entry keeps it from being shut down
              // again.
              entry = deadlines_.erase(entry);
            }
          }
        }) {}

  // From now on the socket `fd` has kRequestDeadline to deliver its request.
  void start(int fd) {
    std::scoped_lock hold(lock_);
    deadlines_[fd] = std::chrono::steady_clock::now() + kRequestDeadline;
  }
  // The request on `fd` has arrived (or failed); call before the socket is closed.
  void finish(int fd) {
    // Once this returns, the reaper can no longer touch the number. If the entry outlived the
    // socket, a new connection given the same descriptor could be shut down instead.
    std::scoped_lock hold(lock_);
    deadlines_.erase(fd);
  }

 private:
  std::mutex lock_;
  std::condition_variable_any tick_;
  std::map<int, std::chrono::steady_clock::time_point> deadlines_;
  // Must remain the last member: the thread uses the three above, so it has to start after they
  // exist, and being destroyed first it is stopped and joined before they go.
  std::jthread reaper_;
};

Request to_request(http::request<http::string_body> message, const std::string& scheme) {
  Request request;
  request.method = std::string(message.method_string());
  std::string target(message.target());
  // For "/a?b=1" the path is "/a" and the query "b=1"; without a question mark, substr takes the
  // whole target as the path.
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Header names are case-insensitive in HTTP, so they are stored in lower case and code such as
    // the "host" lookup below can use one spelling.
    for (char& c : name) c = char(std::tolower(uint8_t(c)));
    request.headers.emplace(name, std::string(field.value()));
  }
  request.body = std::move(message.body());
  // Built from the Host header, so it follows the name and port the client used rather than the
  // bound address.
  request.origin = scheme + "://" + request.headers["host"];
  return request;
}

void send(auto& stream, const Response& response) {
  if (response.delay > 0) {
    // Sleeps on the calling connection's thread, so a delayed answer keeps its place in the
    // connection count.
    std::this_thread::sleep_for(std::chrono::duration<double>(response.delay));
  }
  beast::error_code ignored;
  if (response.raw) {
    // Written byte for byte, past the HTTP library, so that the declared length may differ from
    // the body.
    asio::write(stream, asio::buffer(*response.raw), ignored);
    return;
  }
  http::response<http::string_body> message{http::status(response.status), 11};
  message.set(http::field::server, "OmbrielService");
  message.set(http::field::content_type, response.content_type);
  message.set(http::field::cache_control, "no-store");
  // set replaces a field of the same name, so a response's own headers can override the defaults
  // above.
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(false);
  message.body() = response.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  message.prepare_payload();
  http::write(stream, message, ignored);
}

// Reads one request within its deadline and answers it. Nothing here may throw out of the
// connection thread.
void serve(auto& stream, int fd, ReadDeadlines& deadlines, const Handler& handler,
           const std::string& scheme) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  beast::error_code error;
  // The deadline covers reading only; the handler may take longer without being cut off.
  deadlines.start(fd);
  http::read(stream, buffer, parser, error);
  deadlines.finish(fd);
  Response response;
  // A plain socket that the reaper shut down before its first byte arrived also ends here.
  if (error == http::error::end_of_stream || error == asio::error::eof ||
      error == asio::error::connection_reset) {
    return;  // the client went away without asking anything
  } else if (error == http::error::body_limit) {
    response = error_answer(413, "The request is too large.");
  } else if (error) {
    response = error_answer(400, "The request is not valid HTTP.");
  } else {
    try {
      response = handler(to_request(parser.release(), scheme));
    } catch (const std::exception&) {
      // The exception's text is not passed on to the client; the answer is the same for each
      // failure.
      response = error_answer(500, "The local review service failed on this request.");
    }
  }
  send(stream, response);
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;
  asio::io_context context;
  // Initialized from context, so it must be declared after it.
  tcp::acceptor acceptor{context};
  std::optional<asio::ssl::context> tls;
  ReadDeadlines deadlines;
  std::atomic<int> connections{0};

  void connection(tcp::socket socket) {
    beast::error_code ignored;
    // Taken before the socket is moved into the TLS stream, since the moved-from socket no longer
    // holds the descriptor.
    const int fd = socket.native_handle();
    if (!tls) {
      serve(socket, fd, deadlines, handler, "http");
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // The handshake has a deadline of its own, and serve starts a fresh one for the request.
    deadlines.start(fd);
    stream.handshake(asio::ssl::stream_base::server, ignored);
    deadlines.finish(fd);
    // Without a finished handshake there is no channel to answer on, so the connection just
    // closes.
    if (ignored) return;
    serve(stream, fd, deadlines, handler, "https");
    stream.shutdown(ignored);
  }
};

HttpServer::HttpServer(Handler handler, uint16_t port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    impl_->tls->use_certificate_chain_file(tls->certificate);
    impl_->tls->use_private_key_file(tls->private_key, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which origin() then reads back from the acceptor.
  // The calls below throw on failure, so a port in use is reported by the constructor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // A restarted service takes its port back at once, even while the connections of the last
  // run linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
}

// Defined here because destroying Impl needs its complete type.
HttpServer::~HttpServer() = default;

std::string HttpServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void HttpServer::run() {
  for (;;) {
    tcp::socket socket(impl_->context);
    beast::error_code error;
    impl_->acceptor.accept(socket, error);
    // Out of descriptors, accept would fail again at once; the pause keeps the loop from spinning.
    if (error.value() == EMFILE || error.value() == ENFILE) {
      // The waiting connection stays in the backlog until descriptors are freed.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (error) continue;
    if (impl_->connections >= kMaxConnections) {
      // Sent from the accepting thread without reading the request. A TLS client is dropped
      // without an answer, because a handshake here would hold up new connections.
      if (!impl_->tls) send(socket, error_answer(503, "The local review service is busy."));
      continue;
    }
    // Raised before the thread starts, and only by this loop, so the limit tested above cannot be
    // overrun; the threads only lower it.
    ++impl_->connections;
    try {
      // The detached thread keeps a bare pointer to Impl, so the server object has to outlive its
      // connections.
      std::thread([impl = impl_.get(), socket = std::move(socket)]() mutable {
        impl->connection(std::move(socket));
        --impl->connections;
      }).detach();
    } catch (const std::system_error&) {
      // No thread was started, so its place is given back here; the socket closes with the
      // discarded lambda.
      --impl_->connections;
    }
  }
}

Response json_response(const vantrel::Json& body, int status) {
  return text_response(status, "application/json", body.dump());
}

Response error_answer(int status, const vantrel::Json& detail) {
  return json_response({{"detail", detail}}, status);
}

Response text_response(int status, const std::string& content_type, std::string body) {
  Response response;
  response.status = status;
  response.content_type = content_type;
  response.body = std::move(body);
  return response;
}

// For "a=1&b=2" and name "b", the first pair ends at 3, start moves to 4 and "b=2" gives "2". The
// first match wins, and a missing field cannot be told from an empty one.
std::string form_value(const std::string& form, const std::string& name) {
  size_t start = 0;
  while (start <= form.size()) {
    size_t end = form.find('&', start);
    std::string pair =
        form.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = pair.find('=');
    // Pairs are split before decoding, so an encoded & or = stays part of its name or value.
    if (companion::percent_decode(pair.substr(0, equals), true) == name) {
      return equals == std::string::npos ? ""
                                         : companion::percent_decode(pair.substr(equals + 1), true);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace service
