/*
 * Carries a pairing across two requests: start() stores the service's answer with a deadline and
 * returns only what the user needs, and poll() redeems the stored pair id and device code.
 */
#include "companion/account/pairing.h"

#include "companion/core/errors.h"

namespace companion {

Pairing::Pairing(Cloud& cloud, Env& env) : cloud_(cloud), env_(env) {}

OrderedJson Pairing::start() {
  std::scoped_lock hold(lock_);
  // Read before the request, so the time the call takes counts against the lifetime.
  auto started = env_.steady_now();
  Json answer = cloud_.pair();
  double lifetime = answer["expires_in"].is_number() ? answer["expires_in"].get<double>() : 0;
  record_ =
      Record{answer, started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(lifetime))};
  return OrderedJson{{"user_code", answer["user_code"]},
                     {"verification_url", answer["verification_url"]},
                     {"expires_in", answer["expires_in"]},
                     {"interval", answer["interval"]}};
}

OrderedJson Pairing::poll() {
  std::scoped_lock hold(lock_);
  if (!record_ || env_.steady_now() > record_->expires) {
    throw ValidationError("That connection code expired. Start a new connection.");
  }
  OrderedJson answer =
      cloud_.finish_pair(record_->answer["pair_id"], record_->answer["device_code"]);
  // Only an explicit false ends the pairing; an answer without "pending" keeps the record for
  // another poll.
  if (answer["pending"] == false) record_.reset();
  return answer;
}

}  // namespace companion
