// Validation of the review service's results and Perfect Shot detail.
#include "companion/protocol/assessment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "companion/core/errors.h"
#include "tests/support/refusal.h"

namespace companion {
namespace {

using testing_support::refusal;

// The tests compare whole messages, so these constants also show which rule fired when an input
// could break several.
constexpr char kFocus[] = "The review did not contain a valid focus suggestion.";
constexpr char kText[] = "The service returned invalid review text.";
constexpr char kKeywords[] = "The service returned invalid keywords.";
constexpr char kDetail[] = "The service returned invalid Perfect Shot detail.";
constexpr char kScores[] = "The service returned invalid Perfect Shot scores.";
constexpr char kInconsistent[] = "The service returned an inconsistent Perfect Shot score.";
constexpr char kConfidence[] = "The service returned invalid Perfect Shot confidence.";
constexpr char kEligible[] = "The service returned an invalid Perfect Shot eligibility flag.";
constexpr char kExplanation[] = "The service returned an invalid Perfect Shot explanation.";

Json good_quality() {
  // The score has to fit the three parts: 82 is accepted here and 81 is refused as inconsistent.
  // Anyone who changes a part must adjust the score too, or unrelated cases will fail.
  return {{"version", 1}, {"composition", 80}, {"light", 70},      {"moment", 90},
          {"score", 82},  {"confidence", 0.5}, {"eligible", true}, {"reason", "Fine."}};
}

TEST(Assessment, CompletesAMinimalResult) {
  // Only these two fields are given. The checks below show which others are filled in when they
  // are missing.
  Json result = {{"focus", "sharp"}, {"blur_type", "none"}};
  Json checked = validate_result(result);
  EXPECT_EQ(checked["reason"], "");
  EXPECT_EQ(checked["description"], "");
  EXPECT_EQ(checked["review_reason"], "");
  EXPECT_EQ(checked["keywords"], Json::array());
  EXPECT_EQ(checked["subjects"], Json::array());
  EXPECT_TRUE(checked["assessed_at"].is_string());
  EXPECT_EQ(result.size(), 2u);  // the argument is never changed

  // A reason of 0 becomes an empty text, although 5 is refused further down. A null time stays
  // null and is not replaced as a missing one is. Keywords keep their spaces and duplicates, and
  // an unknown field passes through.
  Json full = {{"focus", "missed_focus"},
               {"blur_type", "motion"},
               {"reason", 0},
               {"keywords", {" a ", " a "}},
               {"quality", nullptr},
               {"assessed_at", nullptr},
               {"model", "m"},
               {"extra", {1}}};
  checked = validate_result(full);
  EXPECT_EQ(checked["reason"], "");
  EXPECT_EQ(checked["keywords"], Json({" a ", " a "}));
  EXPECT_TRUE(checked["quality"].is_null());
  EXPECT_TRUE(checked["assessed_at"].is_null());
  EXPECT_EQ(checked["extra"], Json({1}));
}

TEST(Assessment, RefusesInvalidResults) {
  // Each call starts from a valid result and sets one field, so a refusal can be traced to that
  // field.
  auto with = [](const char* name, Json value) {
    Json result = {{"focus", "sharp"}, {"blur_type", "none"}};
    result[name] = value;
    return result;
  };
  Json fifty_one = Json::array();
  // The 51 keywords are short and valid one by one, so only their number can be refused.
  for (int i = 0; i < 51; ++i) fifty_one.push_back("k");
  struct Case {
    Json result;
    const char* message;
  };
  // A wrong `blur_type` is reported with the focus message. The long texts are one character over
  // their limits: 6001 for the reason, 4001 for the description and 101 for a keyword.
  const Case cases[] = {
      {Json{{"blur_type", "none"}}, kFocus},
      {with("focus", "blurry"), kFocus},
      {with("focus", nullptr), kFocus},
      {with("blur_type", Json::array()), kFocus},
      {with("reason", 5), kText},
      {with("reason", std::string(6001, 'r')), kText},
      {with("description", std::string(4001, 'd')), kText},
      {with("review_reason", Json::array({"x"})), kText},
      {with("keywords", nullptr), kKeywords},
      {with("keywords", fifty_one), kKeywords},
      {with("keywords", {std::string(101, 'k')}), kKeywords},
      {with("keywords", {1}), kKeywords},
      {with("quality", Json::array()), kDetail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { validate_result(c.result); }), c.message) << c.result.dump();
  }
  // Limits count code points, not bytes.
  EXPECT_NO_THROW(validate_result(with("reason", [] {
    std::string text;
    // The 6000 letters take 12000 bytes. A limit counted in bytes would refuse them, since 6001
    // single-byte letters are already too many.
    for (int i = 0; i < 6000; ++i) text += "é";
    return text;
  }())));
}

TEST(Assessment, QualityRules) {
  auto changed = [](const char* name, Json value) {
    Json quality = good_quality();
    quality[name] = value;
    return quality;
  };
  // A whole number is accepted as confidence and comes back as a floating-point 1.0, while `true`
  // is refused below.
  Json checked = validate_quality(changed("confidence", 1));
  EXPECT_TRUE(checked["confidence"].is_number_float());
  EXPECT_EQ(checked["confidence"], 1.0);
  Json rounding = good_quality();
  // Cutting 3.5 down to 3 would make the score of 4 inconsistent.
  rounding.update({{"composition", 10}, {"light", 0}, {"moment", 0}, {"score", 4}});
  EXPECT_NO_THROW(validate_quality(rounding));  // 3.5 rounds up

  // The text has 240 characters with its padding and 220 without, and only the trimmed form is
  // returned. The case below with 241 characters is refused although its last one is a space.
  std::string padded = std::string(10, ' ') + std::string(220, 'r') + std::string(10, ' ');
  EXPECT_EQ(validate_quality(changed("reason", padded))["reason"], std::string(220, 'r'));
  struct Case {
    Json quality;
    const char* message;
  };
  // Types count as well as values: 1.0 is no valid version and 81.0 no valid score. A part outside
  // 0 to 100 is reported as an invalid score before the total is compared. The ideographic space
  // U+3000 counts as white space, so that reason is empty once trimmed.
  const Case cases[] = {
      {Json("quality"), kDetail},
      {changed("version", 2), kDetail},
      {changed("version", 1.0), kDetail},
      {changed("score", 81.0), kScores},
      {changed("light", 101), kScores},
      {changed("moment", -1), kScores},
      {changed("composition", true), kScores},
      {changed("score", 81), kInconsistent},
      {changed("confidence", true), kConfidence},
      {changed("confidence", 1.5), kConfidence},
      {changed("confidence", std::numeric_limits<double>::quiet_NaN()), kConfidence},
      {changed("confidence", "0.5"), kConfidence},
      {changed("eligible", 1), kEligible},
      {changed("reason", std::string(240, 'r') + " "), kExplanation},
      {changed("reason", " \t\n\u3000"), kExplanation},
      {changed("reason", 5), kExplanation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { validate_quality(c.quality); }), c.message) << c.quality.dump();
  }
}

}  // namespace
}  // namespace companion
