// The device pairing under way: at most one at a time, started by the workbench and polled
// until the user confirms it on the service's page or it expires.
#ifndef COMPANION_ACCOUNT_PAIRING_H_
#define COMPANION_ACCOUNT_PAIRING_H_

#include <chrono>
#include <mutex>
#include <optional>

#include "companion/account/cloud.h"
#include "companion/core/env.h"

namespace companion {

class Pairing {
 public:
  // Pairs through `cloud`; lifetimes run on `env`'s monotonic clock. Both outlive the pairing.
  Pairing(Cloud& cloud, Env& env);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Starts a pairing with the service, replacing any earlier one, and answers what the user
  // needs to confirm it: {user_code, verification_url, expires_in, interval}. The pair id and
  // device code never leave the companion. Throws what Cloud::pair throws.
  OrderedJson start();

  // Asks the service whether the user confirmed; answers Cloud::finish_pair's answer and forgets
  // the pairing once it is no longer pending. A pending answer or a failure can be polled again.
  // Throws ValidationError "That connection code expired. Start a new connection." without a
  // pairing or past its `expires_in`, and what Cloud::finish_pair throws.
  OrderedJson poll();

 private:
  struct Record {
    Json answer;  // the service's whole answer to the pairing request
    std::chrono::steady_clock::time_point expires;
  };

  Cloud& cloud_;
  Env& env_;
  // Held across the service calls, so a poll never races the start of another pairing.
  std::mutex lock_;
  std::optional<Record> record_;
};

}  // namespace companion

#endif  // COMPANION_ACCOUNT_PAIRING_H_
