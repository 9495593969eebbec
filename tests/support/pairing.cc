/*
 * Takes a companion through pairing over HTTP, strictly in the order request, confirm, poll, and
 * returns early when it is already connected.
 */
#include "tests/support/pairing.h"

#include <stdexcept>
#include <string>

namespace testing_support {

void pair_companion(const Companion& companion, const ServiceProcess& service) {
  if (companion.get("/api/state").json()["connected"] == true) return;
  HttpResponse pairing = companion.post("/api/account/pair", vantrel::Json::object());
  if (pairing.status != 200) throw std::runtime_error("pairing refused: " + pairing.body);
  if (service.confirm(pairing.json()["user_code"]) != 200) {
    throw std::runtime_error("the service refused the pairing code");
  }
  // The code is already confirmed here, so one poll has to be enough and a pending answer counts
  // as a failure.
  HttpResponse poll = companion.post("/api/account/poll", vantrel::Json::object());
  if (poll.status != 200 || poll.json()["pending"] != false) {
    throw std::runtime_error("pairing still pending: " + poll.body);
  }
}

}  // namespace testing_support
