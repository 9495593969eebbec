// The staged review exchange against the real local review service: the attempt loop with
// injected failures and recorded waits, the reply checks, charging, and verdicts measured from
// the evidence.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "companion/account/cloud.h"
#include "companion/core/errors.h"
#include "companion/protocol/assessment.h"
#include "tests/support/service_process.h"
#include "vantrel/vips_runtime.h"

namespace companion {
namespace {

using testing_support::ServiceProcess;

// The service process counts calls and keeps the last request under this key, method and path in
// one string. The injection rules name the route by its path alone.
constexpr char kReview[] = "POST /api/companion/review";
// Spread 1.10: 0xa3 = 163, and 163 mod 17 = 10.
constexpr char kOperation[] = "a3000000000000000000000000000000";

// Synthetic evidence with known sharpness: a field of discs, 32 pixels across on an 80-pixel
// grid, whose edges run in every direction (as a reviewer that tells movement from defocus needs),
// as it is, blurred evenly, or smeared along the rows (a horizontal camera movement), briefly or
// for so long that the edges across the movement flatten out altogether.
enum class Pattern { kSharp, kDefocus, kMotion, kLongMotion, kFlat };

// Draws one pattern as a square grey JPEG. At the default 384 pixels five rows of five whole discs
// fit, at 256 three rows of three. kSharp passes through the conditions below unchanged; the other
// patterns replace or blur the finished board.
std::string jpeg(Pattern pattern, int size = 384) {
  vantrel::start_vips();
  vips::VImage xy = vips::VImage::xyz(size, size);
  // Taking 40 from the remainder moves zero to the middle of each 80-pixel cell: x = 120 leaves
  // 40, so dx = 0, and the next disc is centred there.
  vips::VImage dx = xy[0].remainder_const({80}) - 40;
  vips::VImage dy = xy[1].remainder_const({80}) - 40;
  // The comparison is strict: on the middle row, 15 pixels from the centre give 225 and lie
  // inside, 16 give 256 and lie outside.
  vips::VImage discs = (dx * dx + dy * dy) < 16 * 16;
  vips::VImage board =
      discs.ifthenelse(std::vector<double>{220}, std::vector<double>{40}).cast(VIPS_FORMAT_UCHAR);
  if (pattern == Pattern::kFlat) board = (xy[0] * 0 + 128).cast(VIPS_FORMAT_UCHAR);
  if (pattern == Pattern::kDefocus) board = board.gaussblur(4.0);
  if (pattern == Pattern::kMotion || pattern == Pattern::kLongMotion) {
    // 21 pixels still fit inside the middle row of a disc, so its centre keeps the full 220. 61
    // are wider than the disc, so every average takes in some background and no pixel reaches 220.
    int taps = pattern == Pattern::kMotion ? 21 : 61;
    // A matrix of zeros plus one is a row of equal weights, one pixel high, so it mixes pixels
    // along a row and leaves the columns alone. The weights add up to the number of taps: over a
    // bright stretch the sum is 21 * 220 = 4620, which needs the float precision until the
    // division brings it back to 220.
    vips::VImage line = vips::VImage::new_matrix(taps, 1) + 1;
    board =
        (board.conv(line, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT)) / taps)
            .cast(VIPS_FORMAT_UCHAR);
  }
  void* buffer = nullptr;
  size_t length = 0;
  board.write_to_buffer(
      ".jpg", &buffer, &length,
      vips::VImage::option()->set("Q", 93)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
  std::string bytes(static_cast<const char*>(buffer), length);
  // The string has its own copy by now, taken with an explicit length because JPEG data may
  // contain zero bytes. The buffer was allocated by libvips and belongs to the caller, who must
  // free it.
  g_free(buffer);
  return bytes;
}

// An overview whose only detail is a checkerboard in the lower right quarter.
std::string overview_with_detail_bottom_right() {
  vantrel::start_vips();
  vips::VImage xy = vips::VImage::xyz(512, 512);
  // The parity of the two cell numbers gives the checkerboard: pixel (256, 256) is 16 + 16 = 32,
  // even, so 40; pixel (272, 256) is 17 + 16 = 33, odd, so 220.
  vips::VImage cells = (xy[0] / 16).floor() + (xy[1] / 16).floor();
  vips::VImage board = cells.remainder_const({2}) * 180 + 40;
  // The quarter starts at pixel 256 of 512, half way along both axes. The stage test below relies
  // on this when it expects region boxes from 500 upwards, in thousandths of the image.
  vips::VImage inside = (xy[0] >= 256) & (xy[1] >= 256);
  vips::VImage image = inside.ifthenelse(board, xy[0] * 0 + 128).cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  image.write_to_buffer(".jpg", &buffer, &length);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// The overview is sharp whatever the argument, so the crop alone carries the blur that a test is
// about.
std::vector<Evidence> evidence(Pattern crop) {
  return {{"overview", jpeg(Pattern::kSharp, 256)}, {"crop", jpeg(crop)}};
}

// Waits recorded instead of slept: every delay asked for, and whether to go on.
struct RecordedWaits {
  std::vector<double> delays;
  int allowed = 1000;  // the number of waits (including the zero checks) answered true

  // The function keeps a pointer to this object, which must stay in place until the review
  // returns. The delay is stored before the comparison, so with allowed = 5 the fifth call still
  // answers true and the sixth false.
  WaitFunction function() {
    return [this](double seconds) {
      delays.push_back(seconds);
      return int(delays.size()) <= allowed;
    };
  }
  // Drops the zero delays, with which the client merely asks whether to go on, and leaves the real
  // waits between attempts in their order.
  std::vector<double> nonzero() const {
    std::vector<double> result;
    for (double delay : delays) {
      if (delay != 0) result.push_back(delay);
    }
    return result;
  }
};

// Pairs a client with a service of its own for each test, so the call counts start afresh and the
// balance starts at 200 units.
class ReviewExchange : public ::testing::Test {
 protected:
  // The code must be confirmed before the pairing is finished, or the reply would still be
  // pending. A failed assertion here keeps the test body from running.
  void SetUp() override {
    Json pairing = cloud_.pair();
    ASSERT_EQ(service_.confirm(pairing["user_code"]), 200);
    ASSERT_EQ(cloud_.finish_pair(pairing["pair_id"], pairing["device_code"])["pending"], false);
  }
  // Adds the route to a copy of the rule. A rule without "times" answers a single call; later
  // calls reach the real service again.
  void inject_review(Json rule) {
    rule["path"] = REVIEW_ROUTE;
    service_.inject(rule);
  }
  // Read from the service's ledger, not from the client's cached account, so it shows what was
  // really charged.
  int64_t balance() const { return service_.ledger()["accounts"][0]["balance_credit_units"]; }

  // Must be declared before the client: members are built in this order, and the client needs the
  // origin of a running service. Destruction runs the other way, so the client goes first.
  ServiceProcess service_;
  Cloud cloud_{service_.origin()};
};

// The first two hex digits decide: 0xff = 255 is 15 * 17, remainder 0, so 1.00; 0x10 = 16 gives
// 1.16, the largest spread. An id that does not start with hex digits, or is empty, gets 1.0.
TEST(ReviewSpread, ComesFromTheOperationId) {
  EXPECT_DOUBLE_EQ(review_spread("ff00"), 1.00);
  EXPECT_DOUBLE_EQ(review_spread("10ab"), 1.16);
  EXPECT_DOUBLE_EQ(review_spread(kOperation), 1.10);
  EXPECT_DOUBLE_EQ(review_spread("zz00"), 1.0);
  EXPECT_DOUBLE_EQ(review_spread(""), 1.0);
}

// Of five crops only b goes, since it matches a in both bytes and box. The two empty crops stay
// although they are equal: without bytes there is nothing to compare. The order is kept, so c
// moves up to index 1.
TEST(UniqueNativeEvidence, DropsOnlyRepeatsAtTheSameBox) {
  vantrel::NativeCrop a{.bytes = "same", .box_pixels = {0, 0, 10, 10}};
  vantrel::NativeCrop b{.bytes = "same", .box_pixels = {0, 0, 10, 10}};
  vantrel::NativeCrop c{.bytes = "same", .box_pixels = {5, 0, 15, 10}};
  vantrel::NativeCrop empty_a{.bytes = "", .box_pixels = {1, 1, 2, 2}};
  auto kept = unique_native_evidence({a, b, c, empty_a, empty_a});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1].box_pixels, c.box_pixels);
}

// The rule covers all five attempts, so no request gets as far as being reviewed, and the last
// failure is what the caller sees.
TEST_F(ReviewExchange, RetriesRetryableFailuresFiveTimesWithSpreadBackoff) {
  inject_review({{"times", 5}, {"status", 503}, {"json", {{"detail", {{"retryable", true}}}}}});
  RecordedWaits waits;
  try {
    cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt, waits.function());
    FAIL() << "no error";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status, 503);
    EXPECT_TRUE(error.retryable);
  }
  EXPECT_EQ(service_.calls(kReview), 5);
  // Five attempts have four waits between them and none after the last. With the spread of 1.10
  // they are 0.385, 0.825, 1.65 and 2.75 seconds.
  std::vector<double> expected = {0.35 * 1.1, 0.75 * 1.1, 1.5 * 1.1, 2.5 * 1.1};
  ASSERT_EQ(waits.nonzero().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(waits.nonzero()[i], expected[i]);
  EXPECT_EQ(balance(), 200);  // nothing was charged
}

// The header's 30 seconds beat both the 4 in the body and the backoff of 0.385, and are then cut
// to 5. The result is exactly 5.0, not 5.5: the spread is not applied on top of the limit.
TEST_F(ReviewExchange, LongerRetryAfterWinsUpToFiveSeconds) {
  inject_review({{"times", 2},
                 {"status", 429},
                 {"json", {{"detail", {{"retryable", true}, {"retry_after", 4}}}}},
                 {"headers", {{"Retry-After", "30"}}}});
  RecordedWaits waits;
  Json reply =
      cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt, waits.function());
  EXPECT_EQ(reply["stage"], "first");
  EXPECT_EQ(waits.nonzero(), (std::vector<double>{5.0, 5.0}));
  EXPECT_EQ(service_.calls(kReview), 3);
}

// The code review_capacity_busy outweighs "retryable": false. Seven refusals use up the four steps
// of the backoff, after which the last step, 2.5, repeats until the eighth call gets through.
TEST_F(ReviewExchange, CapacityWaitsGoOnUntilTheCallbackStops) {
  Json busy = {{"status", 503},
               {"json", {{"detail", {{"code", "review_capacity_busy"}, {"retryable", false}}}}}};
  Json many = busy;
  many["times"] = 7;
  inject_review(many);
  RecordedWaits waits;
  Json reply =
      cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt, waits.function());
  EXPECT_EQ(reply["result"]["focus"], "sharp");
  EXPECT_EQ(service_.calls(kReview), 8);  // more than five: capacity waits have no limit
  std::vector<double> expected;
  for (double base : {0.35, 0.75, 1.5, 2.5, 2.5, 2.5, 2.5}) expected.push_back(base * 1.1);
  ASSERT_EQ(waits.nonzero().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(waits.nonzero()[i], expected[i]);

  // A pause during the third wait ends the review before the next call.
  many["times"] = 10;
  inject_review(many);
  RecordedWaits paused;
  paused.allowed = 5;  // check, wait, check, wait, check; the third wait answers false
  EXPECT_THROW(cloud_.review("ff" + std::string(30, '0'), "first", evidence(Pattern::kSharp),
                             std::nullopt, paused.function()),
               ReviewInterrupted);
  EXPECT_EQ(service_.calls(kReview), 8 + 3);
}

TEST_F(ReviewExchange, GivesUpAtOnceOnFinalErrorsAndAsksBeforeCalling) {
  struct Case {
    Json detail;
    int status;
  };
  // A plain text detail with status 400 is final. In the second case new_operation_required
  // overrules the retryable flag, since repeating the same operation could not succeed.
  for (const Case& c : {Case{"Refused.", 400},
                        Case{{{"retryable", true}, {"new_operation_required", true}}, 409}}) {
    int before = service_.calls(kReview);
    inject_review({{"status", c.status}, {"json", {{"detail", c.detail}}}});
    RecordedWaits waits;
    try {
      cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt, waits.function());
      FAIL() << "no error";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.status, c.status);
    }
    EXPECT_EQ(service_.calls(kReview), before + 1);
    EXPECT_TRUE(waits.nonzero().empty());
  }
  // The client asks with a zero delay before its first call too. A callback that answers false
  // there stops the review before anything is sent.
  RecordedWaits stopped;
  stopped.allowed = 0;
  int before = service_.calls(kReview);
  EXPECT_THROW(cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt,
                             stopped.function()),
               ReviewInterrupted);
  EXPECT_EQ(service_.calls(kReview), before);
}

TEST_F(ReviewExchange, WithoutCallbackSleepsAndCountsCapacityAsOrdinaryRetries) {
  // The detail has no retryable flag, yet both refusals are retried. No callback records the
  // waits, so the test really sleeps: the id starts with ff, spread 1.00, which makes 0.35 + 0.75
  // = 1.1 seconds.
  inject_review(
      {{"times", 2}, {"status", 503}, {"json", {{"detail", {{"code", "stage_in_progress"}}}}}});
  Json reply =
      cloud_.review("ff" + std::string(30, '0'), "first", evidence(Pattern::kSharp), std::nullopt);
  EXPECT_EQ(reply["result"]["focus"], "sharp");
  EXPECT_EQ(service_.calls(kReview), 3);
}

TEST_F(ReviewExchange, RefusesBadRepliesAndLeavesTheAccountCacheAlone) {
  PricingTerms turbo{"turbo", 4, 2};
  // Versioned terms are checked against the account's offer before sending, so the account is
  // fetched first. Otherwise the review could end in a ValidationError and the replies below would
  // not be tested.
  cloud_.account();
  struct Case {
    Json merge;
    const char* message;
  };
  // Each entry changes one field of an otherwise good reply. The message tells which check caught
  // it: the identity of the operation and stage, the shape of the result and next stage, or the
  // agreed terms.
  const Case cases[] = {
      {{{"operation_id", "b" + std::string(31, '0')}},
       "The service returned a review for a different operation."},
      {{{"stage", "assess"}}, "The service returned a review for a different operation."},
      {{{"next_stage", "finish"}}, "The service returned an incomplete review."},
      {{{"next_stage", 1}}, "The service returned an incomplete review."},
      {{{"result", {1, 2}}}, "The service returned an incomplete review."},
      {{{"result", nullptr}}, "The service returned an incomplete review."},
      {{{"credit_quote_units", 2}},
       "The service returned different review speed or pricing terms. The saved choice was not "
       "changed."},
      {{{"processing_mode", nullptr}},
       "The service returned different review speed or pricing terms. The saved choice was not "
       "changed."},
      {{{"pricing_version", 1}},
       "The service returned different review speed or pricing terms. The saved choice was not "
       "changed."},
  };
  // Taken before the loop and compared after every refusal: a reply that fails a check must not
  // bring its balance into the cache.
  OrderedJson cache = cloud_.account_cache();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge.dump());
    inject_review({{"merge", c.merge}});
    try {
      cloud_.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt, nullptr, turbo);
      ADD_FAILURE() << "accepted";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.what(), std::string(c.message));
      // Status 0 and an empty code mark an error raised by the client itself; the HTTP exchange
      // succeeded.
      EXPECT_EQ(error.status, 0);
      EXPECT_EQ(error.code, "");
    }
    EXPECT_EQ(cloud_.account_cache(), cache);
  }
}

TEST_F(ReviewExchange, SendsFrozenTermsOnlyWhenVersionedAndChecksThemFirst) {
  // Version 0 means terms without a version, and an empty continuation counts as none, so neither
  // field is sent.
  cloud_.review(kOperation, "first", evidence(Pattern::kSharp), "", nullptr,
                PricingTerms{"standard", 2, 0});
  Json sent = Json::parse(std::string(service_.record()["last"][kReview]["body"]));
  EXPECT_FALSE(sent.contains("processing_mode"));
  EXPECT_FALSE(sent.contains("continuation"));
  std::string text = service_.record()["last"][kReview]["body"];
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // raw text is used because the parsed object does not show the order in which the fields were
  // written.
  EXPECT_EQ(text.rfind("{\"operation_id\":\"" + std::string(kOperation) +
                           "\",\"stage\":\"first\",\"images\":[{\"kind\":\"overview\","
                           "\"mime_type\":\"image/jpeg\",\"data\":\"",
                       0),
            0u);
  EXPECT_EQ(balance(), 198);

  // Versioned terms need the account's offer; a client that has fetched no account yet sends
  // nothing.
  Cloud fresh(service_.origin());
  int before = service_.calls(kReview);
  EXPECT_THROW(fresh.review("b" + std::string(31, '1'), "first", evidence(Pattern::kSharp),
                            std::nullopt, nullptr, PricingTerms{"turbo", 4, 2}),
               ValidationError);
  EXPECT_EQ(service_.calls(kReview), before);

  // The id can be used again because the refused attempt sent nothing. Turbo costs 4 units: 198 -
  // 4 = 194, and at two units to a credit that is 97. The cache takes this from the review reply,
  // without another account request.
  Json reply = cloud_.review("b" + std::string(31, '1'), "first", evidence(Pattern::kSharp),
                             std::nullopt, nullptr, PricingTerms{"turbo", 4, 2});
  EXPECT_EQ(reply["credit_quote_units"], 4);
  EXPECT_EQ(balance(), 194);
  EXPECT_EQ(cloud_.account_cache()["balance_credit_units"], 194);
  EXPECT_EQ(cloud_.account_cache()["credits"], 97);
}

TEST_F(ReviewExchange, AnOperationIsChargedOnceAcrossStagesAndRepeats) {
  // No crop shows a subject: the service asks to locate one, then assesses the regions it found.
  std::vector<Evidence> first = {{"overview", overview_with_detail_bottom_right()},
                                 {"crop", jpeg(Pattern::kFlat)}};
  Json reply = cloud_.review(kOperation, "first", first, std::nullopt);
  EXPECT_EQ(reply["next_stage"], "locate");
  EXPECT_EQ(reply["result"]["focus"], "uncertain");
  EXPECT_NO_THROW(validate_result(reply["result"]));
  std::string receipt = reply["continuation"];
  // A repeated first stage (its reply lost on the way) is answered again, not charged again.
  EXPECT_EQ(cloud_.review(kOperation, "first", first, std::nullopt), reply);

  // Each stage needs the continuation from the reply before it: the first receipt opens locate,
  // and the one returned here opens assess.
  Json located = cloud_.review(kOperation, "locate", {first[0]}, receipt);
  EXPECT_EQ(located["next_stage"], "assess");
  ASSERT_FALSE(located["result"]["regions"].empty());
  // In thousandths of the 512-pixel overview, 500 is pixel 256 and 750 is pixel 384.
  EXPECT_EQ(located["result"]["regions"][0]["box"], Json({500, 500, 750, 750}));
  for (const Json& region : located["result"]["regions"]) {
    EXPECT_GE(region["box"][0], 500);  // all in the lower right quarter
    EXPECT_GE(region["box"][1], 500);
  }
  // A stage out of order or with a wrong receipt ends the operation.
  try {
    cloud_.review(kOperation, "assess", evidence(Pattern::kSharp), "wrong receipt");
    FAIL() << "accepted";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status, 409);
    EXPECT_TRUE(error.new_operation_required);
  }
  // The refused call used up nothing: the same id still finishes with the right receipt. The null
  // next stage marks the end, and all stages together cost 200 - 198 = 2 units.
  Json done = cloud_.review(kOperation, "assess", evidence(Pattern::kSharp),
                            std::string(located["continuation"]));
  EXPECT_TRUE(done["next_stage"].is_null());
  EXPECT_EQ(done["result"]["focus"], "sharp");
  EXPECT_EQ(balance(), 198);
  EXPECT_EQ(done["balance_credit_units"], 198);
}

TEST_F(ReviewExchange, VerdictsAreMeasuredFromTheEvidence) {
  struct Case {
    Pattern crop;
    std::vector<std::string> focus;
    const char* blur;
  };
  // Moderate blur may be judged in either of two ways, but its type must be right. The long smear
  // must count as missed focus and still be recognised as motion.
  const Case cases[] = {
      {Pattern::kSharp, {"sharp"}, "none"},
      {Pattern::kDefocus, {"slightly_soft", "missed_focus"}, "defocus"},
      {Pattern::kMotion, {"slightly_soft", "missed_focus"}, "motion"},
      {Pattern::kLongMotion, {"missed_focus"}, "motion"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs its own id, as a repeated one would name an operation already answered. One
    // letter, one digit and 30 zeros make 32 characters, which holds for up to ten cases.
    std::string operation = "c" + std::to_string(n++) + std::string(30, '0');
    Json result = cloud_.review(operation, "first", evidence(c.crop), std::nullopt)["result"];
    SCOPED_TRACE(result.dump());
    Json checked = validate_result(result);
    EXPECT_NE(std::find(c.focus.begin(), c.focus.end(), result["focus"]), c.focus.end());
    EXPECT_EQ(result["blur_type"], c.blur);
    EXPECT_NE(std::string(result["reason"]).find("edges"), std::string::npos);
    EXPECT_NE(std::string(result["model"]).find("local reference reviewer"), std::string::npos);
    EXPECT_NE(std::string(result["description"]).find("not recognised"), std::string::npos);
    EXPECT_NE(std::string(checked["quality"]["reason"]).find("Measured"), std::string::npos);
  }
}

// Builds its own service instead of using the fixture, whose account starts with 200 units. One
// unit is less than the 2 a standard review costs, so the request is refused and the unit stays.
TEST(ReviewCredits, AnEmptyAccountIsRefusedWith402) {
  ServiceProcess service(Json{{"accounts", Json::array({{{"email", "photographer@localhost"},
                                                         {"balance_credit_units", 1}}})}});
  Cloud cloud(service.origin());
  Json pairing = cloud.pair();
  ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
  cloud.finish_pair(pairing["pair_id"], pairing["device_code"]);
  try {
    cloud.review(kOperation, "first", evidence(Pattern::kSharp), std::nullopt);
    FAIL() << "reviewed without credits";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status, 402);
    EXPECT_EQ(error.code, "insufficient_credits");
    EXPECT_FALSE(error.retryable);
  }
  EXPECT_EQ(service.ledger()["accounts"][0]["balance_credit_units"], 1);
}

}  // namespace
}  // namespace companion
