/*
 * Checks that a review's speed, price and price-list version agree with the lists held here, and
 * that an account still accepts them. terms() tests a proposal against the local lists, and
 * saved_terms() feeds it a stored row. options() keeps the account's modes whose quoted units
 * match the local list; require_available() runs both checks before it compares the accepted terms
 * with what is offered.
 */
#include "companion/protocol/processing.h"

#include <algorithm>

#include "companion/core/errors.h"

namespace companion {
namespace {

constexpr char kUnsupportedVersion[] = "This review needs a supported pricing version.";
constexpr char kUnsupportedPrice[] = "Choose a supported review speed and credit price.";
constexpr char kUpdateCompanion[] =
    "Update the companion to use this service's current credit pricing.";
constexpr char kUnavailable[] =
    "This saved review speed or price is unavailable. Nothing was switched. Refresh the review "
    "choices before starting a new review.";

// A JSON number written without fraction or exponent; booleans never count.
bool is_integer(const Json& value) { return value.is_number_integer(); }

// A member that is present but null comes back as null, not as the fallback, so terms() refuses a
// saved row with a null price instead of reading it as legacy.
Json member_or(const Json& object, const char* name, Json fallback) {
  auto found = object.find(name);
  return found == object.end() ? fallback : *found;
}

}  // namespace

Json to_json(const PricingTerms& terms) {
  return {{"processing_mode", terms.processing_mode},
          {"credit_quote_units", terms.credit_quote_units},
          {"pricing_version", terms.pricing_version}};
}

const PriceList& price_list(int64_t version) {
  // The version is the index into this table, so the order of the lists matters. Another list also
  // needs the version checks here, in terms() and in options() widened.
  static const PriceList kVersions[] = {
      {{"standard", 2}},
      {{"standard", 2}, {"turbo", 3}},
      {{"standard", 2}, {"turbo", 4}},
  };
  static const PriceList kNone;
  return version >= 0 && version <= 2 ? kVersions[version] : kNone;
}

PricingTerms terms(const Json& mode, const Json& units, const Json& version) {
  if (!is_integer(version) || version.get<int64_t>() < 0 || version.get<int64_t>() > 2) {
    throw ValidationError(kUnsupportedVersion);
  }
  if (!mode.is_string() || !is_integer(units)) throw ValidationError(kUnsupportedPrice);
  const PriceList& list = price_list(version.get<int64_t>());
  auto price = std::find_if(list.begin(), list.end(),
                            [&](const auto& entry) { return entry.first == mode; });
  // Turbo at 3 units passes under version 1, but fails under version 2, where it costs 4, and
  // under version 0, which has no turbo.
  if (price == list.end() || price->second != units.get<int64_t>()) {
    throw ValidationError(kUnsupportedPrice);
  }
  return {mode.get<std::string>(), units.get<int64_t>(), version.get<int64_t>()};
}

PricingTerms saved_terms(const Json& row) {
  Json object = row.is_object() ? row : Json::object();
  return terms(member_or(object, "processing_mode", "standard"),
               member_or(object, "credit_quote_units", 2), member_or(object, "pricing_version", 0));
}

std::vector<std::pair<std::string, PricingTerms>> options(const Json& account) {
  Json modes = member_or(account, "processing_modes", nullptr);
  if (!modes.is_object()) return {{"standard", PricingTerms{}}};
  Json scale = member_or(account, "credit_unit_scale", nullptr);
  Json version = member_or(account, "pricing_version", nullptr);
  if (!is_integer(scale) || scale.get<int64_t>() != CREDIT_UNIT_SCALE || !is_integer(version) ||
      (version.get<int64_t>() != 1 && version.get<int64_t>() != 2)) {
    throw ValidationError(kUpdateCompanion);
  }
  std::vector<std::pair<std::string, PricingTerms>> offered;
  for (const auto& [mode, price] : price_list(version.get<int64_t>())) {
    Json offer = member_or(modes, mode.c_str(), nullptr);
    Json units = offer.is_object() ? member_or(offer, "credit_units", nullptr) : Json();
    // A mode quoted at another price is left out without an error: turbo at 3 under version 2
    // leaves only standard.
    if (is_integer(units) && units.get<int64_t>() == price) {
      offered.emplace_back(mode, PricingTerms{mode, price, version.get<int64_t>()});
    }
  }
  // Each price list starts with standard, so any other mode in front means that standard itself
  // was dropped.
  if (offered.empty() || offered.front().first != "standard") {
    throw ValidationError("The service did not return supported Standard review pricing.");
  }
  return offered;
}

void require_available(const Json& account, const PricingTerms& accepted, bool resume) {
  // Called only for its exceptions; the result is dropped.
  terms(accepted.processing_mode, accepted.credit_quote_units, accepted.pricing_version);
  auto offered = options(account);
  auto offer = std::find_if(offered.begin(), offered.end(), [&](const auto& entry) {
    return entry.first == accepted.processing_mode;
  });
  if (resume) {
    // Keyed by version as text, then by mode: {"1": {"turbo": 3}} lets turbo at 3 from version 1
    // resume while the current list asks 4.
    Json history = member_or(account, "resume_pricing_versions", nullptr);
    Json prices =
        history.is_object()
            ? member_or(history, std::to_string(accepted.pricing_version).c_str(), nullptr)
            : Json();
    if (prices.is_object() && member_or(prices, accepted.processing_mode.c_str(), nullptr) ==
                                  Json(accepted.credit_quote_units)) {
      return;
    }
  }
  if (offer == offered.end()) throw PricingUnavailable(kUnavailable);
  // Version 0 terms skip the comparison, which would fail on the version alone; they can only be
  // standard at 2 units, the price of standard in every list.
  if (accepted.pricing_version != 0 && offer->second != accepted) {
    throw PricingUnavailable(kUnavailable);
  }
}

}  // namespace companion
