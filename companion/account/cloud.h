// The client of the maker's review service: the single gate through which anything leaves the
// computer. It owns the device token (kept in the operating system's credential store when one
// is usable, else in memory for this run) and the last account the service reported.
#ifndef COMPANION_ACCOUNT_CLOUD_H_
#define COMPANION_ACCOUNT_CLOUD_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/account/credential_store.h"
#include "companion/protocol/processing.h"
#include "vantrel/crops.h"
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

inline constexpr char REVIEW_ROUTE[] = "/api/companion/review";
inline constexpr int REVIEW_ATTEMPTS = 5;  // calls per stage for ordinary retryable failures
inline constexpr double REVIEW_BACKOFF_SECONDS[] = {0.35, 0.75, 1.5, 2.5};

// One piece of review evidence: `kind` "overview" or "crop", and its JPEG bytes.
struct Evidence {
  std::string kind;
  std::string jpeg;
};

// Answers whether a review may go on after waiting up to `seconds` (0: just asking). Supplied
// by the review workers, so a pause or cancel ends a wait early.
using WaitFunction = std::function<bool(double seconds)>;

// The crops without later byte-identical duplicates at the same pixel box, in their order.
// Crops at different boxes are all kept, as is any crop without bytes.
std::vector<vantrel::NativeCrop> unique_native_evidence(
    const std::vector<vantrel::NativeCrop>& crops);

// The per-operation spread of retry delays: 1 + (n mod 17) / 100 for n the first two characters
// of the operation id read as hexadecimal, 1 when they are not hexadecimal.
double review_spread(const std::string& operation_id);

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
// How one request to the service is sent.
struct CallOptions {
  std::optional<OrderedJson> body;   // sent as JSON when present
  std::string method;                // "" is POST with a body and GET without
  bool authenticated = true;         // send the device token
  double timeout = DEFAULT_TIMEOUT;  // seconds; bounds connecting and every wait for data
};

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
  // Redirects are never followed. Throws ValidationError for a path outside "/api/companion/"
  // or a body that cannot be encoded, and CloudError for everything the service or the network
  // does wrong.
  Json call(const std::string& path, const CallOptions& options = {});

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

  // Sends one review stage and returns the service's checked reply. `processing` is the photo's
  // frozen terms (absent: the legacy terms, which are not sent); terms of a pricing version
  // other than 0 are first checked against the account cache with require_available in resume
  // mode (its ValidationError means nothing was sent). `continuation` is sent
  // when not empty. Retryable failures are tried again up to REVIEW_ATTEMPTS calls, with
  // backoff delays times the operation's spread (at least the service's retry_after, at most
  // 5 seconds); with `wait`, capacity answers ("stage_in_progress", "review_capacity_busy")
  // wait without limit, and `wait` is asked before every call and for every delay (without it
  // the thread sleeps). Throws ReviewInterrupted when `wait` answers false, the last
  // CloudError when giving up, and CloudError (status 0) for a reply of another operation or
  // stage, an unknown next stage, a result that is not an object, or changed pricing terms.
  // A reply's `credits` and integer `balance_credit_units` update the account cache.
  Json review(const std::string& operation_id, const std::string& stage,
              const std::vector<Evidence>& images, const std::optional<std::string>& continuation,
              const WaitFunction& wait = nullptr,
              const std::optional<PricingTerms>& processing = std::nullopt);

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

#endif  // COMPANION_ACCOUNT_CLOUD_H_
