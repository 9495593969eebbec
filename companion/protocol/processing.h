// Processing modes and their credit prices: the local contract for what a review costs, the
// terms frozen onto a queued photo, and the check that refuses terms the service no longer
// honours. Nothing here talks to the network; every function is pure and thread-safe.
#ifndef COMPANION_PROTOCOL_PROCESSING_H_
#define COMPANION_PROTOCOL_PROCESSING_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// Half-credit units per credit, everywhere.
inline constexpr int64_t CREDIT_UNIT_SCALE = 2;
// The service's current price list.
inline constexpr int64_t CURRENT_PRICING_VERSION = 2;

// A processing mode, its price in half-credit units, and the price list it was agreed under
// (0 is the legacy contract from before modes existed).
struct PricingTerms {
  std::string processing_mode = "standard";
  int64_t credit_quote_units = 2;
  int64_t pricing_version = 0;

  bool operator==(const PricingTerms&) const = default;
};

// {"processing_mode", "credit_quote_units", "pricing_version"}.
Json to_json(const PricingTerms& terms);

// Modes of one price list with their units, standard first, then turbo.
using PriceList = std::vector<std::pair<std::string, int64_t>>;

// The price list of `version` (0, 1 or 2); an empty list for any other version.
const PriceList& price_list(int64_t version);

// Validated terms. `mode` must be text and `units` and `version` JSON integers (never booleans
// or fractions). Throws ValidationError "This review needs a supported pricing version." for a
// version other than 0, 1 or 2, and "Choose a supported review speed and credit price." when
// the units are not the mode's price in that version.
PricingTerms terms(const Json& mode = "standard", const Json& units = 2, const Json& version = 0);

// The terms frozen on an object with the three members (a catalog row as JSON); a missing member
// takes the legacy default ("standard", 2, 0). Validated as by terms().
PricingTerms saved_terms(const Json& row);

// The modes `account` (a normalised account) offers now, in price-list order. An account
// without a `processing_modes` object is on the legacy contract and is offered only
// ("standard", 2, 0). Throws ValidationError "Update the companion to use this service's
// current credit pricing." for an unknown unit scale or pricing version, and "The service did
// not return supported Standard review pricing." when standard is not offered.
std::vector<std::pair<std::string, PricingTerms>> options(const Json& account);

// Returns when `accepted` may be used with `account`; with `resume`, older prices the service
// still honours for resumed operations count too. Throws the ValidationErrors of terms() and
// options(), and PricingUnavailable "This saved review speed or price is unavailable. Nothing
// was switched. Refresh the review choices before starting a new review." otherwise.
void require_available(const Json& account, const PricingTerms& accepted, bool resume = false);

}  // namespace companion

#endif  // COMPANION_PROTOCOL_PROCESSING_H_
