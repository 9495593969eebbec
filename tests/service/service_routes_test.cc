// The local review service's own behaviour: clear JSON refusals, a verification page that
// shows only escaped text, token digests in its state file, and no crash on bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/service_process.h"
#include "vantrel/json_text.h"

namespace service {
namespace {

using testing_support::http_request;
using testing_support::ServiceProcess;
using vantrel::Json;

int port_of(const ServiceProcess& service) {
  return std::stoi(service.origin().substr(service.origin().rfind(':') + 1));
}

// A connected socket to the service, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and returns whatever the service answers before closing.
std::string raw_exchange(int port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
  ::close(fd);
  return answer;
}

TEST(ServiceRoutes, RefusesMalformedRequestsWithJsonErrors) {
  ServiceProcess service;
  const std::string base = service.origin();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    long status;
  };
  const Case cases[] = {
      {"POST", "/api/companion/pair", "not json", 400},
      {"POST", "/api/companion/pair", "[1,2]", 400},
      {"POST", "/api/companion/token", "{\"pair_id\":5}", 400},
      {"POST", "/api/companion/token", "{\"pair_id\":\"x\",\"device_code\":\"y\"}", 400},
      {"GET", "/api/companion/account", "", 401},
      {"PUT", "/api/companion/account", "", 405},
      {"GET", "/api/companion/nothing", "", 404},
      {"GET", "/elsewhere", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto answer = http_request(c.method, base + c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    Json body = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_TRUE(body["detail"].is_string());
  }
  // Broken HTTP gets a JSON 400; a silent client gets nothing; the service lives on.
  std::string garbage = raw_exchange(port_of(service), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
  EXPECT_EQ(raw_exchange(port_of(service), ""), "");
  std::string bad_length = raw_exchange(port_of(service),
                                        "POST /api/companion/pair HTTP/1.1\r\nHost: x\r\n"
                                        "Content-Length: nope\r\n\r\n{}");
  EXPECT_EQ(bad_length.rfind("HTTP/1.1 400", 0), 0u) << bad_length;
  auto wrong_token = http_request("GET", base + "/api/companion/account");
  EXPECT_EQ(wrong_token.status, 401);
}

TEST(ServiceRoutes, VerificationPageEscapesAndConfirmsOnlyKnownCodes) {
  ServiceProcess service;
  auto page = http_request("GET", service.origin() + "/connect?code=%3Cscript%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(service.confirm("ABCD-EFGH"), 400);  // no such pairing

  auto pairing =
      Json::parse(http_request("POST", service.origin() + "/api/companion/pair", "{}").body);
  EXPECT_EQ(service.confirm(pairing["user_code"], "stranger@example.com"), 400);
  Json poll = {{"pair_id", pairing["pair_id"]}, {"device_code", pairing["device_code"]}};
  EXPECT_EQ(http_request("POST", service.origin() + "/api/companion/token", poll.dump()).status,
            428);
  EXPECT_EQ(service.confirm(pairing["user_code"]), 200);
  auto issued = http_request("POST", service.origin() + "/api/companion/token", poll.dump());
  ASSERT_EQ(issued.status, 200);
  std::string token = Json::parse(issued.body)["access_token"];
  // Issued once; the state file keeps only a digest of it.
  EXPECT_EQ(http_request("POST", service.origin() + "/api/companion/token", poll.dump()).status,
            400);
  Json ledger = service.ledger();
  EXPECT_EQ(ledger["tokens"].size(), 1u);
  EXPECT_EQ(ledger.dump().find(token), std::string::npos);
}

// What one client can hold: beyond the cap of connections in flight others are told the service
// is busy, and a request that never finishes is cut off at its deadline, which frees its place.
TEST(ServiceServer, ConnectionsHeldOpenMeetTheCapAndThenTheDeadline) {
  ServiceProcess service;
  const int port = port_of(service);
  const std::string calls = "GET /test/calls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const std::string unfinished = "GET /test/calls HTTP/1.1\r\n";
    ::send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
  }
  // Each held connection counts once the service has taken it from the backlog.
  EXPECT_TRUE(testing_support::eventually([&] {
    std::string answer = raw_exchange(port, calls);
    return answer.starts_with("HTTP/1.1 503") &&
           answer.find("The local review service is busy.") != std::string::npos;
  }));
  // The deadline ends every held request: each socket is closed by the service, not by a
  // timeout on this side.
  const timeval patience{.tv_sec = 60, .tv_usec = 0};
  for (int fd : held) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    errno = 0;
    ssize_t got = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << got;
    ::close(fd);
  }
  EXPECT_TRUE(testing_support::eventually(
      [&] { return raw_exchange(port, calls).starts_with("HTTP/1.1 200"); }));
}

TEST(ServiceServer, RestartsOnItsPortAtOnce) {
  std::string origin;
  int port = 0;
  {
    ServiceProcess first;
    origin = first.origin();
    port = port_of(first);
    // The service closes its side first after answering, so the port has connections lingering
    // in TIME_WAIT when it ends.
    EXPECT_EQ(http_request("GET", origin + "/test/calls").status, 200);
  }
  ServiceProcess second(nullptr, nullptr, port);
  EXPECT_EQ(second.origin(), origin);
}

}  // namespace
}  // namespace service
