// The client of the maker's review service: the single gate through which anything leaves the
// computer. It owns the device token (kept in the operating system's credential store when one
// is usable, else in memory for this run) and the last account the service reported.
#ifndef COMPANION_CLOUD_H_
#define COMPANION_CLOUD_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/credential_store.h"
#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;
// Request bodies keep their members in the order they were added.
using OrderedJson = nlohmann::ordered_json;

inline constexpr char USER_AGENT[] = "TheOmbrielCompanion/0.1";
inline constexpr double DEFAULT_TIMEOUT = 160;  // seconds; the review request
inline constexpr double ACCOUNT_TIMEOUT = 30;   // seconds; pair, token, account, disconnect
inline constexpr size_t SUCCESS_BODY_LIMIT = 4194304;
inline constexpr size_t ERROR_BODY_LIMIT = 32768;
inline constexpr size_t MESSAGE_LIMIT = 700;        // code points of a service message
inline constexpr size_t DEVICE_TOKEN_LIMIT = 4096;  // code points
inline constexpr double MAX_RETRY_DELAY = 5.0;      // seconds

// Checks a configured service origin and returns it as scheme (lower case), "://" and the host
// part as written, without a trailing "/". Throws ValidationError "The service setting must be
// a plain HTTPS origin." for credentials, a path, a query or a fragment, and "The review service
// must use HTTPS." for a missing host or a scheme other than https (http only for 127.0.0.1 and
// localhost).
std::string service_origin(const std::string& value);

// A delay the service asked for, in seconds from 0 to 5: null, empty, zero, negative, non-finite
// and unconvertible values give 0; true counts as 1; numeric text is read as a number.
double bounded_delay(const Json& value);

// The credential entry's service name for an origin: "The Ombriel companion " + origin.
std::string credential_service(const std::string& origin);

// The review service client. Thread-safe: one instance serves every request thread and review
// worker. The token, the credential-store state and the account cache are guarded by the
// client's own re-entrant lock, which is never held across a network call; every call opens
// its own connection, so calls run in parallel.
class Cloud {
 public:
  // Checks `service` with service_origin (its ValidationError passes on), then opens the
  // system credential store and reads the device token for this origin. Any failure of the
  // store leaves the client on "session" with no token.
  explicit Cloud(const std::string& service);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Sends one request to the service origin + `path` and returns the answer's JSON object.
  // `method` defaults to POST with a body and GET without; `authenticated` adds the device
  // token; `timeout` (seconds) bounds connecting and every wait for data. Redirects are never
  // followed. Throws ValidationError for a path outside "/api/companion/" or a body that
  // cannot be encoded, and CloudError for everything the service or the network does wrong.
  Json call(const std::string& path, const std::optional<OrderedJson>& body = std::nullopt,
            const std::string& method = "", bool authenticated = true,
            double timeout = DEFAULT_TIMEOUT);

  // Starts device pairing and returns the service's whole answer (pair_id, device_code,
  // user_code, verification_url, expires_in, interval, ...). Throws CloudError, including when
  // a member is missing or the verification page lies outside the configured origin.
  Json pair();

  // Asks whether the user confirmed the pairing (`pair_id` and `device_code` as pair() answered
  // them, sent as they are). Returns {"pending": true} while the service answers 428; otherwise
  // keeps the new token (in the credential store when possible) and returns {"pending": false,
  // "account": <account()>}. Throws CloudError.
  OrderedJson finish_pair(const Json& pair_id, const Json& device_code);

  // Fetches and returns the normalised account (email, credits, plan, plan_name and the pricing
  // members when present, in that order), also kept as account_cache(). Throws CloudError.
  OrderedJson account();

  // Revokes the token at the service (when one is held), deletes the stored entry and forgets
  // the token and the account. A failed revocation throws CloudError and changes nothing.
  void disconnect();

  const std::string& service() const { return service_; }
  bool connected() const;
  // "system" when the token lives in the operating system's credential store, else "session".
  std::string credential_store() const;
  // A copy of the last normalised account; an empty object until account() succeeds.
  OrderedJson account_cache() const;

 private:
  std::string current_token() const;

  const std::string service_;
  mutable std::recursive_mutex mutex_;
  std::string token_;
  OrderedJson account_cache_ = OrderedJson::object();
  std::unique_ptr<CredentialStore> store_;  // null on "session"
};

}  // namespace companion

#endif  // COMPANION_CLOUD_H_
