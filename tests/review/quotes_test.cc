// Priced review starts through the application object's routes, against the real local
// review service and a real catalog file.
#include "companion/review/quotes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "companion/api/local_api.h"
#include "companion/app/app.h"
#include "companion/catalog/queue.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/manual_env.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::column_of;
using testing_support::ManualEnv;
using testing_support::plant_library;
using testing_support::plant_photo;
using testing_support::ServiceProcess;
using testing_support::TempFolder;

// Takes review quotes through their whole life by way of LocalApi: a quote is asked for, its id is
// posted to a start route, and catalog columns show whether photos were really queued. The fixture
// joins the service process, a temporary folder and an env whose clock tests can move into one
// App, which api wraps. Apart from the account refusal test, connect has to run first, because
// quotes and starts need a paired account. Refusals arrive as exceptions, which failure_of turns
// into text.
const char* MISSING =
    "Check the review speed and credit total before starting. This quote is missing or expired.";

// An empty result means the action finished without throwing, so a comparison with a message also
// fails when the expected refusal never came.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class Quotes : public testing::Test {
 protected:
  Quotes() : app(App::create(temp / "workspace", service.origin(), {.env = &env})), api(app) {
    plant_library(app->store, "lib");
    // The workers stay off this catalog: a quoted start resumes them, and these photos have no
    // files to review.
    app->reviewer->close();
  }

  // Pairing goes in order: pair hands out the codes, the service confirms the user code, and
  // finish_pair must then report that nothing is pending.
  void connect() {
    Json pairing = app->cloud->pair();
    ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
    ASSERT_EQ(app->cloud->finish_pair(pairing["pair_id"], pairing["device_code"])["pending"],
              false);
  }

  Json post(const std::string& path, const Json& body) {
    return Json::parse(api.post(path, body).body);
  }

  Json quote(const Json& ids, const std::string& mode = "standard") {
    return post("/api/queue/quote", {{"ids", ids}, {"processing_mode", mode}});
  }

  ServiceProcess service;
  TempFolder temp;
  ManualEnv env;
  std::shared_ptr<App> app;
  LocalApi api;
};

TEST_F(Quotes, RefusesWithoutAnAccount) {
  plant_photo(app->store, "a", "lib");
  // The start route gets ids and no quote_id, yet the account refusal is expected rather than the
  // missing-quote one, so the account is checked first.
  for (const char* path : {"/api/queue/quote", "/api/queue"}) {
    try {
      api.post(path, {{"ids", {"a"}}});
      ADD_FAILURE() << path;
    } catch (const CloudError& error) {
      EXPECT_EQ(error.status, 401);
      EXPECT_STREQ(error.what(), "Connect your account before starting a review.");
    }
  }
}

TEST_F(Quotes, QuotesExactlyWhatWillBeQueuedAndStartsItOnce) {
  connect();
  plant_photo(app->store, "a", "lib");
  // Photo b is already complete, so the quote covers a alone: 1 photo, 1 skipped, and 1 x 4 turbo
  // units gives credit_units 4. At standard the same photo would cost 2.
  plant_photo(app->store, "b", "lib", {{"status", "complete"}});
  Json answer = quote({"a", "b"}, "turbo");
  // Looks at the raw body because parsing would lose the key order: quote_id has to be written
  // first. This also issues a second quote, and the first must stay startable beside it.
  EXPECT_EQ(api.post("/api/queue/quote", {{"ids", {"a"}}}).body.find("{\"quote_id\":\""), 0u);
  EXPECT_EQ(answer["quote_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(answer["photos"], 1);
  EXPECT_EQ(answer["skipped"], 1);
  EXPECT_EQ(answer["credit_units"], 4);
  EXPECT_EQ(answer["modes"], Json({{"turbo", 1}}));
  EXPECT_EQ(answer["processing_mode"], "turbo");
  EXPECT_EQ(answer["credit_quote_units"], 4);
  EXPECT_EQ(answer["pricing_version"], 2);
  EXPECT_EQ(answer["credit_unit_scale"], 2);
  EXPECT_EQ(answer["expires_in"], 300);
  EXPECT_EQ(
      answer["available_modes"]["standard"],
      Json({{"processing_mode", "standard"}, {"credit_quote_units", 2}, {"pricing_version", 2}}));
  EXPECT_EQ(answer["balance_credits"], 100);

  Json started = post("/api/queue", {{"quote_id", answer["quote_id"]}});
  EXPECT_EQ(started.dump(),
            R"({"credit_unit_scale":2,"credit_units":4,"message":"1 photo added to the review )"
            R"(queue.","processing_mode":"turbo","queued":1})");
  EXPECT_EQ(column_of(app->store, "a", "status"), "queued");
  EXPECT_EQ(column_of(app->store, "a", "processing_mode"), "turbo");
  EXPECT_EQ(failure_of([&] { post("/api/queue", {{"quote_id", answer["quote_id"]}}); }), MISSING);
}

TEST_F(Quotes, StartRefusesAnythingButTheExactLiveQuote) {
  connect();
  plant_photo(app->store, "a", "lib");
  std::string id = quote({"a"})["quote_id"];
  struct Case {
    const char* path;
    Json body;
    const char* message;
  };
  // A quote_id of the wrong type and an absent one both count as missing. Sending a speed along
  // with the id is refused even though the id is live, and a quote made without a purpose cannot
  // start the missing-quality action.
  const Case cases[] = {
      {"/api/queue", {{"quote_id", 5}}, MISSING},
      {"/api/queue", Json::object(), MISSING},
      {"/api/queue",
       {{"quote_id", id}, {"processing_mode", "turbo"}},
       "Start this review using its exact displayed quote."},
      {"/api/perfect-shots/review-missing",
       {{"quote_id", id}},
       "This quote belongs to a different review action."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { api.post(c.path, c.body); }), c.message) << c.body.dump();
  }
  // Each refusal left the quote usable; an expired one is not.
  env.advance(QUOTE_LIFETIME);
  EXPECT_EQ(failure_of([&] { post("/api/queue", {{"quote_id", id}}); }), MISSING);
  EXPECT_EQ(column_of(app->store, "a", "status"), "ready");
}

TEST_F(Quotes, QuoteRefusalsAndTheSeventeenthQuote) {
  connect();
  plant_photo(app->store, "a", "lib");
  EXPECT_EQ(failure_of([&] { quote({"a"}, "warp"); }),
            "That review speed is unavailable on this service. Nothing was switched.");
  EXPECT_EQ(failure_of([&] {
              post("/api/queue/quote", {{"ids", {"a"}}, {"purpose", "everything"}});
            }),
            "Choose a supported review action.");
  // This purpose picks its photos by library instead of by ids. An unknown library is refused, not
  // taken as a folder with zero photos.
  EXPECT_EQ(failure_of([&] {
              post("/api/queue/quote", {{"purpose", "missing_quality"}, {"library", "nope"}});
            }),
            "Choose one photo folder before reviewing missing quality scores.");

  std::string first = quote({"a"})["quote_id"];
  // Together with first that makes 17 quotes, but 16 are kept: the oldest is dropped, so first is
  // then reported missing before its lifetime has run out.
  for (int i = 0; i < 16; ++i) quote({"a"});
  EXPECT_EQ(app->quotes.size(), 16u);
  EXPECT_EQ(failure_of([&] { post("/api/queue", {{"quote_id", first}}); }), MISSING);
}

TEST_F(Quotes, ChangesBetweenQuoteAndStartQueueNothing) {
  connect();
  plant_photo(app->store, "a", "lib");
  plant_photo(app->store, "b", "lib");
  std::string id = quote({"a", "b"})["quote_id"];
  // Changing b alone spoils the whole quote: a is still as quoted, yet it must stay ready, because
  // a start queues the full quoted set or nothing.
  app->store.update("b", {{"status", "error"}});  // e.g. a review elsewhere failed meanwhile
  EXPECT_EQ(failure_of([&] {
              post("/api/queue", {{"quote_id", id}});
            }),
            "These photos changed since the credit total was shown. Check the review choices "
            "again.");
  EXPECT_EQ(column_of(app->store, "a", "status"), "ready");

  // Another account connected meanwhile.
  id = quote({"a", "b"})["quote_id"];
  // The pairing itself is untouched; only the account reply now carries another email. The start
  // can notice this only by asking for the account again and comparing it with the one quoted.
  service.inject(
      {{"path", "/api/companion/account"}, {"merge", {{"email", "someone.else@localhost"}}}});
  EXPECT_EQ(failure_of([&] {
              post("/api/queue", {{"quote_id", id}});
            }),
            "The connected account changed. Check the review choices again.");
}

TEST_F(Quotes, MissingQualityQuotesReviewedPhotosWithoutAScore) {
  connect();
  Json scored = {{"focus", "sharp"},
                 {"quality",
                  {{"version", 1},
                   {"composition", 80},
                   {"light", 70},
                   {"moment", 90},
                   {"score", 82},
                   {"confidence", 0.5},
                   {"eligible", true},
                   {"reason", "Strong moment."}}}};
  plant_photo(app->store, "none", "lib",
              {{"status", "complete"}, {"result", Json{{"focus", "sharp"}}}});
  plant_photo(app->store, "null", "lib", {{"status", "complete"}});
  plant_photo(app->store, "scored", "lib", {{"status", "complete"}, {"result", scored}});
  plant_photo(app->store, "gone", "lib", {{"status", "complete"}, {"active", 0}});
  // Two photos qualify: "none" has a result without quality, and "null" has no result saved. The
  // scored photo and the inactive one are left out.
  std::vector<std::string> ids;
  for (const PhotoRow& row : missing_quality_photos(app->store, "lib")) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"none", "null"}));

  Json answer = post("/api/queue/quote", {{"purpose", "missing_quality"}, {"library", "lib"}});
  EXPECT_EQ(answer["photos"], 2);
  // The refusal by the wrong route must not use the quote up, since the same id is started
  // successfully right after.
  EXPECT_EQ(failure_of([&] {
              post("/api/queue", {{"quote_id", answer["quote_id"]}});
            }),
            "This quote belongs to a different review action.");
  Json started = post("/api/perfect-shots/review-missing", {{"quote_id", answer["quote_id"]}});
  EXPECT_EQ(started["message"], "2 photos added to the review queue.");
  EXPECT_EQ(column_of(app->store, "none", "status"), "queued");

  // Nothing left to quote: zero photos, the plural message, and the workers stay asleep.
  app->store.update("none", {{"status", "complete"}, {"result", scored}});
  app->store.update("null", {{"status", "complete"}, {"result", scored}});
  answer = post("/api/queue/quote", {{"purpose", "missing_quality"}, {"library", "lib"}});
  EXPECT_EQ(answer["photos"], 0);
  started = post("/api/perfect-shots/review-missing", {{"quote_id", answer["quote_id"]}});
  EXPECT_EQ(started["message"], "0 photos added to the review queue.");
}

}  // namespace
}  // namespace companion
