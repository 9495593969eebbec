// Processing modes, prices and the check of frozen terms.
#include "companion/protocol/processing.h"

#include <gtest/gtest.h>

#include "companion/core/errors.h"
#include "tests/support/refusal.h"

namespace companion {
namespace {

using testing_support::refusal;

// Refusals are compared by their whole text, so each string shows which check answered: a turbo
// price of 4 under version 1 must give kPrice, while an unknown version 3 must give kVersion.
constexpr char kVersion[] = "This review needs a supported pricing version.";
constexpr char kPrice[] = "Choose a supported review speed and credit price.";
constexpr char kUpdate[] = "Update the companion to use this service's current credit pricing.";
constexpr char kNoStandard[] = "The service did not return supported Standard review pricing.";
constexpr char kUnavailable[] =
    "This saved review speed or price is unavailable. Nothing was switched. Refresh the review "
    "choices before starting a new review.";

// A null history leaves resume_pricing_versions out of the account altogether instead of storing a
// null there.
Json account(int version, Json modes, Json history = nullptr) {
  Json value = {
      {"processing_modes", modes}, {"credit_unit_scale", 2}, {"pricing_version", version}};
  if (!history.is_null()) value["resume_pricing_versions"] = history;
  return value;
}

TEST(Processing, TermsMatchTheirPriceList) {
  EXPECT_EQ(terms(), (PricingTerms{"standard", 2, 0}));
  EXPECT_EQ(terms("turbo", 3, 1), (PricingTerms{"turbo", 3, 1}));
  EXPECT_EQ(terms("turbo", 4, 2), (PricingTerms{"turbo", 4, 2}));
  // The fields are Json rather than string and int so that a case can pass a value of the wrong
  // type, such as 5 for the mode.
  struct Case {
    Json mode, units, version;
    const char* message;
  };
  // A price is right only for its own version: turbo at 4 belongs to version 2 and is refused
  // under version 1. Types count as well: 2.0 and 1.0 are refused although they equal whole
  // numbers, and so is true.
  const Case cases[] = {
      {"turbo", 4, 1, kPrice},         {"turbo", 3, 0, kPrice},
      {"standard", 2, true, kVersion}, {"standard", 2.0, 0, kPrice},
      {"standard", 2, 3, kVersion},    {"standard", 2, 1.0, kVersion},
      {"standard", true, 0, kPrice},   {5, 2, 0, kPrice},
      {"eco", 2, 2, kPrice},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { terms(c.mode, c.units, c.version); }), c.message)
        << c.mode << " " << c.units << " " << c.version;
  }
  EXPECT_EQ(saved_terms(Json::object()), (PricingTerms{"standard", 2, 0}));
  EXPECT_EQ(saved_terms(Json{
                {"processing_mode", "turbo"}, {"credit_quote_units", 4}, {"pricing_version", 2}}),
            (PricingTerms{"turbo", 4, 2}));
  // Absent fields take their defaults, so this reads as standard at version 0, whose price is 2,
  // and 3 does not match.
  EXPECT_EQ(refusal([] { saved_terms(Json{{"credit_quote_units", 3}}); }), kPrice);
}

TEST(Processing, OptionsFollowTheAccount) {
  using Offer = std::vector<std::pair<std::string, PricingTerms>>;
  EXPECT_EQ(options(Json::object()), (Offer{{"standard", {"standard", 2, 0}}}));
  Json current = {{"standard", {{"credit_units", 2}}}, {"turbo", {{"credit_units", 4}}}};
  EXPECT_EQ(options(account(2, current)),
            (Offer{{"standard", {"standard", 2, 2}}, {"turbo", {"turbo", 4, 2}}}));
  // Turbo costs 4 under version 2, so an offer at 3 is dropped while standard stays. A missing or
  // wrong standard price refuses the whole account instead.
  Json cheap_turbo = {{"standard", {{"credit_units", 2}}}, {"turbo", {{"credit_units", 3}}}};
  EXPECT_EQ(options(account(2, cheap_turbo)), (Offer{{"standard", {"standard", 2, 2}}}));
  Json bool_units = {{"standard", {{"credit_units", 2}}}, {"turbo", {{"credit_units", true}}}};
  EXPECT_EQ(options(account(2, bool_units)).size(), 1u);

  // The version and prices are still valid here, so the refusal can only come from the scale.
  Json scale_one = account(2, current);
  scale_one["credit_unit_scale"] = 1;
  EXPECT_EQ(refusal([&] { options(scale_one); }), kUpdate);
  EXPECT_EQ(refusal([&] { options(account(3, current)); }), kUpdate);
  EXPECT_EQ(refusal([&] { options(account(2, {{"turbo", {{"credit_units", 4}}}})); }), kNoStandard);
}

TEST(Processing, RequireAvailableHonoursResumeHistoryOnly) {
  Json current = {{"standard", {{"credit_units", 2}}}, {"turbo", {{"credit_units", 4}}}};
  Json v2 = account(2, current);
  // Saved standard terms of version 0 still pass on a version 2 account, whose standard price is
  // also 2.
  EXPECT_NO_THROW(require_available(v2, {"standard", 2, 0}));
  EXPECT_NO_THROW(require_available(v2, {"turbo", 4, 2}));
  EXPECT_EQ(refusal([&] { require_available(v2, {"turbo", 3, 1}); }), kUnavailable);
  EXPECT_EQ(refusal([&] { require_available(Json::object(), {"turbo", 4, 2}); }), kUnavailable);

  // History maps a version, written as a string key, to the price of each mode. It counts only
  // when the last argument is true: the same account refuses the same terms without it.
  Json honoured = account(2, current, {{"1", {{"standard", 2}, {"turbo", 3}}}});
  EXPECT_NO_THROW(require_available(honoured, {"turbo", 3, 1}, true));
  EXPECT_EQ(refusal([&] { require_available(honoured, {"turbo", 3, 1}); }), kUnavailable);
  Json other_price = account(2, current, {{"1", {{"turbo", 4}}}});
  EXPECT_EQ(refusal([&] { require_available(other_price, {"turbo", 3, 1}, true); }), kUnavailable);
  // Unsupported pricing fails first, whatever the history says.
  Json unsupported = account(3, current, {{"1", {{"turbo", 3}}}});
  EXPECT_EQ(refusal([&] { require_available(unsupported, {"turbo", 3, 1}, true); }), kUpdate);
  // No price list has turbo at 5, so the terms themselves are refused with kPrice before
  // availability matters.
  EXPECT_EQ(refusal([&] { require_available(v2, {"turbo", 5, 2}); }), kPrice);
}

}  // namespace
}  // namespace companion
