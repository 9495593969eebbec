/*
 * Checks untrusted JSON from a review and returns a normalized copy, leaving the input unchanged.
 * validate_result tests the required choices, fills in defaults for optional members, and hands a
 * non-null quality object to validate_quality, whose checked copy replaces it. The small helpers
 * test a value's type before reading it, so a wrong type leads to this code's own ValidationError
 * and not to a JSON library exception. The first failed check ends the validation.
 */
#include "companion/protocol/assessment.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "vantrel/text.h"

namespace companion {
namespace {

const std::set<std::string> kFocus = {"sharp", "slightly_soft", "missed_focus", "uncertain"};
const std::set<std::string> kBlur = {"none", "defocus", "motion", "mixed", "unclear"};

bool one_of(const Json& object, const char* name, const std::set<std::string>& allowed) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() && allowed.count(found->get<std::string>());
}

bool short_text(const Json& value, size_t limit) {
  return value.is_string() && vantrel::code_point_count(value.get<std::string>()) <= limit;
}

// Numbers written with a fraction, such as 80.0, are refused even when whole. The unsigned test
// assumes `high` is not negative; without it, 18446744073709551615 would convert to -1 and could
// pass a range that includes -1.
bool integer_in(const Json& object, const char* name, int64_t low, int64_t high) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return false;
  // Unsigned values beyond int64 are out of range by any measure.
  if (found->is_number_unsigned() && found->get<uint64_t>() > uint64_t(high)) return false;
  int64_t value = found->get<int64_t>();
  return value >= low && value <= high;
}

}  // namespace

Json validate_result(const Json& result) {
  if (!result.is_object() || !one_of(result, "focus", kFocus) ||
      !one_of(result, "blur_type", kBlur)) {
    throw ValidationError("The review did not contain a valid focus suggestion.");
  }
  Json checked = result;
  for (auto [name, cap] : {std::pair<const char*, size_t>{"reason", 6000},
                           {"description", 4000},
                           {"review_reason", 4000}}) {
    // Missing and empty-like values become "" first, so only a value with content, such as a
    // nonzero number, can fail the text check below.
    if (!checked.contains(name) || !vantrel::truthy(checked[name])) checked[name] = "";
    if (!short_text(checked[name], cap)) {
      throw ValidationError("The service returned invalid review text.");
    }
  }
  if (!checked.contains("keywords")) checked["keywords"] = Json::array();
  const Json& keywords = checked["keywords"];
  bool keywords_ok = keywords.is_array() && keywords.size() <= MAX_KEYWORDS;
  // The range is chosen once, before the loop: a value of the wrong shape or size is replaced by
  // an empty array and never walked. One bad keyword keeps the flag false for the rest.
  for (const Json& keyword : keywords_ok ? keywords : Json::array()) {
    keywords_ok = keywords_ok && short_text(keyword, MAX_KEYWORD_LENGTH);
  }
  if (!keywords_ok) throw ValidationError("The service returned invalid keywords.");
  if (checked.contains("quality") && !checked["quality"].is_null()) {
    checked["quality"] = validate_quality(checked["quality"]);
  }
  // A time already present is kept as it came, without a check.
  if (!checked.contains("assessed_at")) checked["assessed_at"] = now();
  if (!checked.contains("subjects")) checked["subjects"] = Json::array();
  return checked;
}

Json validate_quality(const Json& quality) {
  if (!quality.is_object() || !quality.contains("version") ||
      !quality["version"].is_number_integer() || quality["version"].get<int64_t>() != 1) {
    throw ValidationError("The service returned invalid Perfect Shot detail.");
  }
  for (const char* name : {"score", "composition", "light", "moment"}) {
    if (!integer_in(quality, name, 0, 100)) {
      throw ValidationError("The service returned invalid Perfect Shot scores.");
    }
  }
  // The weights add up to 100, so adding 50 before the integer division rounds halves up.
  // Composition 80, light 70 and moment 90 give 2800 + 1750 + 3600 = 8150, and 8200 / 100 makes
  // the required score 82. The range checks above keep these sums small.
  int64_t weighted = 35 * quality["composition"].get<int64_t>() +
                     25 * quality["light"].get<int64_t>() + 40 * quality["moment"].get<int64_t>();
  if (quality["score"].get<int64_t>() != (weighted + 50) / 100) {
    throw ValidationError("The service returned an inconsistent Perfect Shot score.");
  }
  // The finite test is needed because NaN would slip through both range comparisons, each being
  // false for it.
  auto confidence = quality.find("confidence");
  if (confidence == quality.end() || !confidence->is_number() ||
      !std::isfinite(confidence->get<double>()) || confidence->get<double>() < 0 ||
      confidence->get<double>() > 1) {
    throw ValidationError("The service returned invalid Perfect Shot confidence.");
  }
  if (!quality.contains("eligible") || !quality["eligible"].is_boolean()) {
    throw ValidationError("The service returned an invalid Perfect Shot eligibility flag.");
  }
  // The length limit applies before trimming, so surrounding whitespace counts towards it.
  auto reason = quality.find("reason");
  if (reason == quality.end() || !short_text(*reason, MAX_QUALITY_REASON) ||
      vantrel::trim_whitespace(reason->get<std::string>()).empty()) {
    throw ValidationError("The service returned an invalid Perfect Shot explanation.");
  }
  Json checked = quality;
  // Stores a confidence given as the integer 0 or 1 as a floating-point number, so later readers
  // see one type.
  checked["confidence"] = confidence->get<double>();
  checked["reason"] = vantrel::trim_whitespace(reason->get<std::string>());
  return checked;
}

}  // namespace companion
