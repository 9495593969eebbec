// The local review service's books: accounts with their credit balance, the device tokens
// issued to them, the service's price list version, and the review operations already paid.
// Kept in one JSON state file, replaced whole and synced to disk on every change; operations
// untouched for OPERATION_RETENTION are forgotten.
#ifndef SERVICE_LEDGER_H_
#define SERVICE_LEDGER_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "vantrel/json_text.h"

namespace service {

using vantrel::Json;

// How long a review operation is kept after its last stage; an operation resumed later is
// refused as unknown and started again.
inline constexpr int64_t OPERATION_RETENTION_SECONDS = 90LL * 24 * 60 * 60;

// Whole credits for a balance in half-credit units: an integer when even, else a real.
Json credits_for(int64_t units);

// Owns the state file. Every operation is atomic under the ledger's lock and saves the file
// before it returns when it changed anything. Thread-safe.
//
// File form: {"pricing_version": 2, "accounts": [{"email", "plan", "plan_name",
// "balance_credit_units"}], "tokens": {sha256 of token: email}, "operations": {id: {...}}}.
// Tokens are kept only as digests.
class Ledger {
 public:
  // Reads `file`, or starts a new state with one account, "photographer@localhost", holding
  // 100 credits, when the file does not exist. Throws std::runtime_error for a file that
  // cannot be read or is not such a state.
  explicit Ledger(std::filesystem::path file);

  // True when an account with this email exists.
  bool has_account(const std::string& email) const;
  // The email of the first account (the one the verification page suggests).
  std::string first_email() const;

  // Issues a new device token for `email` and returns it.
  std::string issue_token(const std::string& email);
  // The account email a token belongs to, if the token is valid.
  std::optional<std::string> email_for(const std::string& token) const;
  // Forgets a token; an unknown token is ignored.
  void revoke(const std::string& token);

  // The account as the service answers it: email, credits, plan, plan_name and, unless the
  // service runs the legacy price list 0, processing_modes, credit_unit_scale,
  // pricing_version, balance_credit_units and resume_pricing_versions.
  Json account_answer(const std::string& email) const;

  // Runs `look` on the state under the lock, without copying it, and returns its result.
  template <class Look>
  auto read(Look look) const {
    std::lock_guard lock(mutex_);
    return look(static_cast<const Json&>(state_));
  }

  // Runs `change` on the state under the lock, forgets operations whose "updated" (seconds
  // since the epoch) is older than OPERATION_RETENTION_SECONDS, saves the file and returns
  // `change`'s result. A `change` that throws must not have changed anything; nothing is saved
  // then.
  template <class Change>
  auto update(Change change) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<decltype(change(state_))>) {
      change(state_);
      prune();
      save();
    } else {
      auto result = change(state_);
      prune();
      save();
      return result;
    }
  }

 private:
  void prune();
  void save() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json state_;
};

}  // namespace service

#endif  // SERVICE_LEDGER_H_
