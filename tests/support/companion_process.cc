/*
 * Runs the companion program as a child process and talks to it over plain loopback sockets, so a
 * test sees the raw response and the exit status. The child writes to two files in a temporary
 * folder, which are read back in full whenever their text is wanted. Constructing a Companion
 * polls its standard output for the printed address, and the port and token found there go into
 * the requests that get and post build. An exchange opens one connection, sends, and reads until
 * the peer closes before anything is parsed.
 */
#include "tests/support/companion_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as empty text, so the output can be polled before the child
// has created it.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Starts the companion with its output in two files; returns its process id.
pid_t spawn(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const fs::path& out,
            const fs::path& err) {
  std::vector<std::string> command = {companion_binary().string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return start_child(command, {.out = out, .err = err}, environment);
}

// The exit status of `pid`, waiting at most `timeout`; -1 when it is still running then.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Death by signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child is looked at before the clock, so one that has finished is still reported when the
    // timeout has already passed.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpResponse parse_response(const std::string& raw) {
  HttpResponse response;
  size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers, nothing is parsed and the response keeps its
  // default values.
  if (head_end == std::string::npos) return response;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9.
  if (line.size() > 12) response.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // Splitting on newlines leaves the carriage return on each line except the last, whose line
    // ending was cut off with the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  // Everything after the blank line is the body as it arrived; Content-Length is not consulted.
  response.body = raw.substr(head_end + 4);
  return response;
}

}  // namespace

// Names match without regard to case and the first match wins; a missing header looks the same as
// an empty one.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

vantrel::Json HttpResponse::json() const { return vantrel::Json::parse(body); }

std::string HttpResponse::error() const {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object and so gives "".
  auto value = vantrel::Json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains("error") || !value["error"].is_string()) return "";
  return value["error"];
}

Connection::Connection(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // The local port stays 0, so the kernel picks one; only the source address is fixed by `from`.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  timeval timeout{30 * WAIT_SCALE, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    // Saved first because close may overwrite errno. The socket is closed here since no destructor
    // runs for an object whose constructor throws.
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

Connection::~Connection() { ::close(fd_); }

void Connection::send(const std::string& bytes) {
  // The server may answer and close before reading everything (a refused request); keep going
  // and read what it said.
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
}

void Connection::half_close() { ::shutdown(fd_, SHUT_WR); }

// Reads until the peer closes, an error occurs or the receive timeout expires, so a server that
// keeps the connection open costs the full timeout.
HttpResponse Connection::response() {
  std::string raw;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, n);
  return parse_response(raw);
}

HttpResponse exchange(int port, const std::string& request, bool half_close,
                      const std::string& from) {
  Connection connection(port, from);
  connection.send(request);
  if (half_close) connection.half_close();
  return connection.response();
}

fs::path companion_binary() { return fs::path(OMBRIEL_BINARY_DIR) / "bin" / "ombriel"; }

RunResult run_companion(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment,
                        std::chrono::seconds timeout) {
  TempFolder temp;
  pid_t pid = spawn(arguments, environment, temp / "out", temp / "err");
  RunResult result;
  // A timeout leaves -1 in the result, and the child is then killed and collected before its
  // output is read, so the files no longer change.
  result.status = wait_for(pid, timeout * WAIT_SCALE);
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.out = read_text(temp / "out");
  result.err = read_text(temp / "err");
  return result;
}

// The default workspace lies inside temp_, so temp_ must be declared before workspace_ in the
// class.
Companion::Companion(std::vector<std::string> extra, std::map<std::string, std::string> environment,
                     fs::path workspace, bool no_browser)
    : workspace_(workspace.empty() ? temp_ / "workspace" : std::move(workspace)) {
  std::vector<std::string> arguments = {"--port", "0", "--workspace", workspace_.string()};
  if (no_browser) arguments.push_back("--no-browser");
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  pid_ = spawn(arguments, environment, temp_ / "out", temp_ / "err");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * WAIT_SCALE;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = out();
    size_t start = text.find("http://127.0.0.1:");
    size_t end = text.find('\n', start);
    // The newline must have arrived too, or a half-written line could yield a shortened token.
    if (start != std::string::npos && end != std::string::npos) {
      std::string address = text.substr(start, end - start);
      size_t hash = address.find("/#");
      port_ = std::stoi(address.substr(17, hash - 17));
      token_ = address.substr(hash + 2);
      return;
    }
    // This also serves as the pause between two looks at the output.
    int status = wait_for(pid_, std::chrono::milliseconds(20));
    if (status != -1) {
      pid_ = -1;
      throw std::runtime_error("The companion ended with status " + std::to_string(status) + ": " +
                               err());
    }
  }
  throw std::runtime_error("The companion printed no address: " + err());
}

Companion::~Companion() {
  if (pid_ > 0) end_child(pid_, "The companion", temp_ / "err");
}

std::string Companion::out() const { return read_text(temp_ / "out"); }

std::string Companion::err() const { return read_text(temp_ / "err"); }

HttpResponse Companion::get(const std::string& target, const Headers& extra) const {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                        "\r\nX-Ombriel-Session: " + token_ + "\r\n";
  // Extra headers are added after the standard ones and do not replace them.
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  return send(request + "\r\n");
}

HttpResponse Companion::post(const std::string& target, const vantrel::Json& body,
                             const Headers& extra) const {
  std::string text = body.dump();
  // Content-Length counts the bytes of the dumped text, so the body must be serialized before the
  // headers are built.
  std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
      "\r\nX-Ombriel-Session: " + token_ +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
      "\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  return send(request + "\r\n" + text);
}

void Companion::signal(int number) const { ::kill(pid_, number); }

int Companion::wait(std::chrono::seconds timeout) {
  int status = wait_for(pid_, timeout * WAIT_SCALE);
  // Once collected, the child is forgotten, so the destructor does not report an expected exit as
  // a crash. After a timeout pid_ stays, and the destructor still ends the child.
  if (status != -1) pid_ = -1;
  return status;
}

}  // namespace testing_support
