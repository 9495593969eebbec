// Priced review starts: a review is never queued on an implicit price. A quote fetches the
// account, checks the chosen review speed against what the service offers now, prices exactly
// the photos that would be queued and is remembered for five minutes under a random id; the
// start takes that id and nothing else, checks everything again and queues exactly what was
// quoted.
#ifndef COMPANION_REVIEW_QUOTES_H_
#define COMPANION_REVIEW_QUOTES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companion/account/cloud.h"
#include "companion/catalog/store.h"
#include "companion/core/env.h"
#include "companion/protocol/processing.h"
#include "companion/review/reviewer.h"

namespace companion {

inline constexpr std::chrono::seconds QUOTE_LIFETIME{300};
inline constexpr size_t MAX_QUOTES = 16;

// One remembered quote.
struct QueueQuote {
  // The priced photos' ids, in selection order: a quote over a whole library must not keep
  // every photo's row alive for its lifetime.
  std::vector<std::string> ids;
  PricingTerms accepted;
  OrderedJson plan;  // the queue plan (queue_plan)
  std::chrono::steady_clock::time_point expires;
  bool missing_quality = false;
  std::string account_email;  // "" when the account had none
  std::string service;        // the service origin at quote time
  uint64_t sequence = 0;      // order of remembering, oldest lowest
};

// The quotes remembered for later starts, and the two operations on them. Thread-safe: the
// book's own lock guards the remembered quotes and is the outermost lock these operations take.
class QuoteBook {
 public:
  // Quotes photos of `store` against the account of `cloud` and starts them on `reviewer`;
  // lifetimes run on `env`'s monotonic clock. All four outlive the book.
  QuoteBook(Store& store, Cloud& cloud, Reviewer& reviewer, Env& env);
  QuoteBook(const QuoteBook&) = delete;
  QuoteBook& operator=(const QuoteBook&) = delete;

  // Prices the request `body`: `processing_mode` (default "standard"), `purpose` ("review", the
  // default, or "missing_quality"), and the selection (`ids` or `filter`) for a review or
  // `library` for missing quality. Remembers the quote (dropping expired ones, and the oldest
  // while 16 are held) and answers {quote_id, the plan's members, processing_mode,
  // credit_quote_units, pricing_version, credit_unit_scale, available_modes, expires_in,
  // balance_credit_units, balance_credits}. Throws CloudError "Connect your account before
  // starting a review." (401) without a device token, the account fetch's CloudError,
  // ValidationError "That review speed is unavailable on this service. Nothing was switched.",
  // "Choose a supported review action.", "Choose one photo folder before reviewing missing
  // quality scores.", and the selection's and pricing's errors. Thread-safe; takes the book's lock
  // only to update the remembered quotes.
  OrderedJson quote(const Json& body);

  // Starts the quote `body["quote_id"]` (the body must hold nothing else): re-checks the account
  // and the terms, queues exactly the quoted photos (enqueue with the quote's snapshot), forgets
  // the quote and, when any photo was queued, resumes the review workers. Answers {queued,
  // processing_mode, credit_units, credit_unit_scale, message}. Throws CloudError (401) without
  // a device token; ValidationError "Check the review speed and credit total before starting.
  // This quote is missing or expired.", "This quote belongs to a different review action.",
  // "Start this review using its exact displayed quote.", "The connected account changed. Check
  // the review choices again."; the pricing, catalog and queueing errors; and resume's errors
  // (the photos then stay queued). Any failure before the queueing leaves the quote usable.
  // Holds the book's lock from the look-up to the removal of the quote, so a quote is used once.
  OrderedJson start(const Json& body, bool missing_quality = false);

  // How many quotes are remembered now, expired ones included until the next quote drops them.
  size_t size();

 private:
  Store& store_;
  Cloud& cloud_;
  Reviewer& reviewer_;
  Env& env_;
  std::mutex lock_;
  std::map<std::string, QueueQuote> quotes_;  // quote id -> quote
  uint64_t remembered_ = 0;                   // quotes remembered so far
};

}  // namespace companion

#endif  // COMPANION_REVIEW_QUOTES_H_
