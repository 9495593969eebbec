// The local review service's routes: device pairing with its verification page, the account,
// token revocation, the staged review and, with --test-control, the failure-injection control
// routes.
#ifndef SERVICE_ROUTES_H_
#define SERVICE_ROUTES_H_

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "service/faults.h"
#include "service/http_server.h"
#include "service/ledger.h"

namespace service {

// Seconds a pairing code stays valid, and the pace the companion is asked to poll at.
inline constexpr int PAIRING_SECONDS = 600;
inline constexpr int POLL_INTERVAL_SECONDS = 2;

// Answers every request of the service. Thread-safe; pairings live in memory only.
class Routes {
 public:
  // `ledger` must outlive the routes. With `test_control`, "/test/faults" (POST a rule or a
  // list of rules), "/test/reset" (POST) and "/test/calls" (GET) are served, and the rules
  // apply to every "/api/companion/" route.
  Routes(Ledger& ledger, bool test_control);

  // Never throws for bad input: malformed requests get a JSON error with a "detail" message.
  Response handle(const Request& request);

 private:
  struct Pairing {
    std::string device_code;
    std::string user_code;
    std::chrono::steady_clock::time_point expires;
    std::string email;  // set once the user confirmed on the verification page
  };

  Response companion_route(const Request& request);
  Response pair(const Request& request);
  Response token(const Request& request);
  Response connect_page(const Request& request);
  Response confirm(const Request& request);
  Response review(const Request& request, const std::string& email);
  Response control(const Request& request);

  Ledger& ledger_;
  const bool test_control_;
  Faults faults_;
  std::mutex mutex_;
  std::map<std::string, Pairing> pairings_;  // by pair id
  std::set<std::string> reviewing_;          // operations with a stage being judged now
};

}  // namespace service

#endif  // SERVICE_ROUTES_H_
