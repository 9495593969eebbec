// Requests per second and latency of the loopback server under a concurrent local client:
// GET "/api/state" (two catalog uses per request) and a static file, on an empty catalog and on
// one with 20,000 photos.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/api/local_api.h"
#include "companion/app/app.h"
#include "companion/core/clock.h"
#include "companion/http/local_server.h"

namespace companion {
namespace {

// A served App on a temporary workspace holding `photos` photos in one library.
class Served {
 public:
  // Fills the catalog before the server thread starts, so no request can see a partly loaded
  // library.
  explicit Served(int photos) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ombriel-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of pattern.
    workspace_ = ::mkdtemp(pattern.data());
    app_ = App::create(workspace_, "https://review.invalid");
    app_->store.connection([&](Connection& db) {
      db.run("INSERT INTO libraries VALUES ('lib', '/photos', 'Photos', ?)", now());
      Statement insert = db.query(
          "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, fingerprint, "
          "status, created, updated) VALUES (?, 'lib', ?, '{}', '{}', 'f', ?, 'c', 'u')");
      const char* statuses[] = {"ready", "queued", "complete", "error"};
      for (int i = 0; i < photos; ++i) {
        // Holds 64 hex digits and the terminator; i = 255 gives 62 zeros followed by "ff", so ids
        // are unique and fixed in width.
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        // The statuses rotate, so 20,000 photos give 5,000 of each.
        insert.bind_all(id, "IMG_" + std::to_string(i) + ".JPG", statuses[i % 4]);
        insert.finish();
        insert.reset();
      }
    });
    // Port 0 lets the system pick a free port, which get() reads back through port().
    server_ = LocalServer::create(std::make_shared<LocalApi>(app_), 0);
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown comes before the join, which waits for serve_forever to return,
  // and the server is closed only once its thread has ended.
  ~Served() {
    server_->shutdown();
    thread_.join();
    server_->close();
    std::filesystem::remove_all(workspace_);
  }

  // Sends one GET and reads the whole answer; returns the status (0 on a broken exchange).
  int get(const std::string& path) const {
    // Each call opens its own connection, so the measured latency includes the connect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return 0;
    }
    std::string request = "GET " + path +
                          " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                          "\r\nX-Ombriel-Session: " + app_->token + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[16384];
    // There is no parsing of a content length: the answer ends when the server closes the
    // connection.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    ::close(fd);
    // The status follows the nine characters of "HTTP/1.x ", and atoi stops at the space after it.
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  }

 private:
  std::filesystem::path workspace_;
  std::shared_ptr<App> app_;
  std::shared_ptr<LocalServer> server_;
  std::thread thread_;
};

// Builds one server per photo count and keeps it until exit. The lock is held during construction,
// so concurrent benchmark threads wait for the same instance.
Served& served(int photos) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<Served>> all;
  std::scoped_lock hold(lock);
  auto& entry = all[photos];
  if (!entry) entry = std::make_unique<Served>(photos);
  return *entry;
}

// Runs once in each benchmark thread, with its own latencies; setup happens before the timed loop.
void BM_LocalGet(benchmark::State& state, const char* path) {
  Served& server = served(static_cast<int>(state.range(0)));
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int status = server.get(path);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (status != 200) state.SkipWithError("the server did not answer 200");
  }
  std::sort(latencies.begin(), latencies.end());
  // Rounds the rank down: with 101 samples, p = 0.99 picks index 99.
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Averages the threads' own percentiles, which is not the percentile of all samples merged.
  state.counters["p50_ms"] = benchmark::Counter(percentile(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(percentile(0.99), benchmark::Counter::kAvgThreads);
}

// Wall time is used because the client threads mostly block on the socket, which CPU time would
// not count.
BENCHMARK_CAPTURE(BM_LocalGet, state, "/api/state")
    ->Arg(0)
    ->Arg(20000)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(3);
// Reuses the servers built for the same photo counts above.
BENCHMARK_CAPTURE(BM_LocalGet, static_file, "/js/main.js")
    ->Arg(0)
    ->Arg(20000)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace companion
