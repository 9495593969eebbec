// Runs the real companion program (build/bin/ombriel) for a test and talks HTTP to it over
// loopback with raw sockets, so tests can send exactly the bytes they mean (repeated headers,
// broken bodies, foreign hosts).
//
//   testing_support::Companion companion;            // --no-browser --port 0, temp workspace
//   auto state = companion.get("/api/state");         // with Host and session headers
//   EXPECT_EQ(state.status, 200);
//   auto answer = companion.post("/api/folder", {{"path", "/photos"}});
#ifndef TESTS_SUPPORT_COMPANION_PROCESS_H_
#define TESTS_SUPPORT_COMPANION_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"
#include "vantrel/json_text.h"

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP answer as received.
struct HttpResponse {
  int status = 0;  // 0 when the server closed without answering
  Headers headers;
  std::string body;

  // The first value of header `name` (any case), or "" when absent.
  std::string header(const std::string& name) const;
  // The body parsed as JSON (throws when it is not).
  vantrel::Json json() const;
  // The `error` member of a JSON error answer, or "" when there is none.
  std::string error() const;
};

// One TCP connection to 127.0.0.1:`port` from the local address `from`, with 30 s send and
// receive timeouts (times WAIT_SCALE, eventually.h); closed when destroyed. Throws
// std::system_error when it cannot connect.
class Connection {
 public:
  explicit Connection(int port, const std::string& from = "127.0.0.1");
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends as much of `bytes` as the server takes.
  void send(const std::string& bytes);
  // No more bytes from this side.
  void half_close();
  // Reads until the server closes and parses what came.
  HttpResponse response();

 private:
  int fd_ = -1;
};

// Sends `request` as it is to 127.0.0.1:`port` from the local address `from`, half-closes when
// `half_close`, and reads until the server closes (at most 30 s).
HttpResponse exchange(int port, const std::string& request, bool half_close = false,
                      const std::string& from = "127.0.0.1");

// The companion program in the build tree.
std::filesystem::path companion_binary();

// A finished run of the companion program.
struct RunResult {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs the companion with `arguments`, extra environment `environment` (a value replaces the
// inherited one), and waits at most `timeout` (times WAIT_SCALE) for it to end.
RunResult run_companion(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment = {},
                        std::chrono::seconds timeout = std::chrono::seconds(60));

// A running companion on a temporary workspace. Killed, if still running, when destroyed, and
// when the test process ends without destroying it (started by start_child, child_process.h).
class Companion {
 public:
  // Starts `companion_binary() --port 0 --workspace <workspace> [--no-browser] <extra>` and
  // waits for it to print its workbench address. `workspace` defaults to a fresh folder
  // "workspace" inside a temporary folder owned by this object.
  explicit Companion(std::vector<std::string> extra = {},
                     std::map<std::string, std::string> environment = {},
                     std::filesystem::path workspace = {}, bool no_browser = true);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  ~Companion();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The address line and everything else printed so far.
  std::string out() const;
  std::string err() const;

  // A GET with Host and session header (plus `extra`).
  HttpResponse get(const std::string& target, const Headers& extra = {}) const;
  // A POST of `body` as JSON with Host, Origin, session and JSON content type.
  HttpResponse post(const std::string& target, const vantrel::Json& body,
                    const Headers& extra = {}) const;
  // Raw bytes.
  HttpResponse send(const std::string& request, bool half_close = false) const {
    return exchange(port_, request, half_close);
  }

  // Sends `signal` to the process.
  void signal(int number) const;
  // Waits at most `timeout` (times WAIT_SCALE) for the process to end; returns its exit
  // status, or -1 on timeout.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  TempFolder temp_;
  std::filesystem::path workspace_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_COMPANION_PROCESS_H_
