// The service client against the real local review service over loopback.
#include "companion/account/cloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "companion/core/errors.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

using testing_support::ServiceProcess;

constexpr char kAccountRoute[] = "/api/companion/account";
constexpr char kUnreachable[] =
    "The service could not be reached. Your queue and saved results are still on this "
    "computer. Resume when your connection is back.";
constexpr char kDefaultFailure[] = "The review service could not complete this request.";

// Runs `action` and returns the CloudError it throws (fails the test when it throws none).
template <class Action>
CloudError cloud_error(Action action) {
  try {
    action();
  } catch (const CloudError& error) {
    return error;
  }
  ADD_FAILURE() << "no CloudError";
  return CloudError("none");
}

// Pairs `cloud` with the service's default account through the verification page.
void connect(Cloud& cloud, const ServiceProcess& service) {
  Json pairing = cloud.pair();
  ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
  OrderedJson done = cloud.finish_pair(pairing["pair_id"], pairing["device_code"]);
  ASSERT_EQ(done["pending"], false);
}

TEST(ServiceOrigin, AcceptsPlainOriginsOnly) {
  struct Case {
    const char* value;
    const char* origin;  // nullptr: refused with `message`
    const char* message;
  };
  const char* plain = "The service setting must be a plain HTTPS origin.";
  const char* https = "The review service must use HTTPS.";
  const Case cases[] = {
      {"https://review.example.com/", "https://review.example.com", nullptr},
      {"HTTPS://Review.Example.com:8443", "https://Review.Example.com:8443", nullptr},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765", nullptr},
      {"http://LOCALHOST/", "http://LOCALHOST", nullptr},
      {"https://[::1]:9000", "https://[::1]:9000", nullptr},
      {"http://review.example.com", nullptr, https},
      {"http://127.0.0.2", nullptr, https},
      {"ftp://review.example.com", nullptr, https},
      {"https://", nullptr, https},
      {"review.example.com", nullptr, plain},  // read as a path
      {"https://user:secret@review.example.com", nullptr, plain},
      {"https://review.example.com/api", nullptr, plain},
      {"https://review.example.com?x=1", nullptr, plain},
      {"https://review.example.com/#top", nullptr, plain},
      {"https://review.example.com:99999", nullptr, plain},
      {"https://review.example.com\r\nX: y", nullptr, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.origin) {
      EXPECT_EQ(service_origin(c.value), c.origin);
    } else {
      try {
        service_origin(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST(BoundedDelay, ReadsSecondsAndClampsToFive) {
  struct Case {
    Json value;
    double seconds;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {0, 0},
      {false, 0},
      {true, 1},
      {"3", 3},
      {" 1.5 ", 1.5},
      {"120", 5},
      {2.5, 2.5},
      {-1, 0},
      {"-2", 0},
      {"nan", 0},
      {"inf", 0},
      {Json::object(), 0},
      {Json::array({1}), 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_delay(c.value), c.seconds) << c.value.dump();
}

// Every error answer the transport must turn into a CloudError, driven by the service's
// failure injection on the account route.
TEST(CloudCall, TurnsEveryBadAnswerIntoItsCloudError) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  std::string long_detail(800, 'd');
  struct Case {
    const char* name;
    Json rule;
    std::string message;
    int status;
    std::string code = "";
    bool new_operation = false, retryable = false, continue_queue = false;
    double retry_after = 0;
  };
  Json busy = {{"code", "review_capacity_busy"},
               {"retryable", false},
               {"message", "Busy."},
               {"retry_after", 1}};
  const Case cases[] = {
      {"html 500", {{"status", 500}, {"text", "<html>oops</html>"}}, kDefaultFailure, 500},
      {"plain detail",
       {{"status", 400}, {"json", {{"detail", "Plain text."}}}},
       "Plain text.",
       400},
      {"empty detail falls to message",
       {{"status", 403}, {"json", {{"detail", ""}, {"error", 0}, {"message", "From message."}}}},
       "From message.",
       403},
      {"capacity code is retryable; header wins",
       {{"status", 503}, {"json", {{"detail", busy}}}, {"headers", {{"Retry-After", "3"}}}},
       "Busy.",
       503,
       "review_capacity_busy",
       false,
       true,
       false,
       3},
      {"long Retry-After is capped",
       {{"status", 429},
        {"json", {{"detail", {{"code", "slow_down"}, {"retry_after", 1}}}}},
        {"headers", {{"Retry-After", "120"}}}},
       kDefaultFailure,
       429,
       "slow_down",
       false,
       false,
       false,
       5},
      {"Retry-After date counts nothing",
       {{"status", 429},
        {"json", {{"detail", {{"retry_after", 2}, {"error", "Wait."}}}}},
        {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}},
       "Wait.",
       429,
       "",
       false,
       false,
       false,
       2},
      {"structured flags",
       {{"status", 409},
        {"json",
         {{"detail",
           {{"code", 17},
            {"new_operation_required", 1},
            {"queue_action", "continue"},
            {"retryable", true},
            {"retry_after", "nan"},
            {"message", "Start again."}}}}}},
       "Start again.",
       409,
       "17",
       true,
       true,
       true,
       0},
      {"new operation by code",
       {{"status", 409}, {"json", {{"error", {{"code", "new_operation_required"}}}}}},
       kDefaultFailure,
       409,
       "new_operation_required",
       true},
      {"stage in progress",
       {{"status", 409},
        {"json", {{"detail", {{"code", "stage_in_progress"}, {"retry_after", -3}}}}}},
       kDefaultFailure,
       409,
       "stage_in_progress",
       false,
       true},
      {"message cut to 700",
       {{"status", 400}, {"json", {{"detail", long_detail}}}},
       std::string(700, 'd'),
       400},
      {"error body read only to 32 KiB",
       {{"status", 400}, {"json", {{"detail", std::string(40000, 'x')}}}},
       kDefaultFailure,
       400},
      {"redirect 302",
       {{"status", 302}, {"location", "https://elsewhere.example/"}},
       "The review service changed address. Check the service setting before reconnecting.",
       302},
      {"redirect 308",
       {{"status", 308}, {"location", "/api/companion/other"}},
       "The review service changed address. Check the service setting before reconnecting.",
       308},
      {"4 MiB + 1",
       {{"status", 200}, {"size", SUCCESS_BODY_LIMIT + 1}},
       "The review service returned too much data.",
       0},
      {"JSON list",
       {{"status", 200}, {"json", {1, 2}}},
       "The review service returned an invalid response.",
       0},
      {"not JSON",
       {{"status", 200}, {"text", "<html></html>"}},
       "The review service returned an invalid response.",
       0},
      {"closed mid-body",
       {{"status", 200}, {"json", {{"a", 1}}}, {"truncate", true}},
       kUnreachable,
       0,
       "",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rule = c.rule;
    rule["path"] = kAccountRoute;
    service.inject(rule);
    CloudError error =
        cloud_error([&] { cloud.call(kAccountRoute, {.authenticated = false, .timeout = 10}); });
    EXPECT_EQ(error.what(), c.message);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.new_operation_required, c.new_operation);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.continue_queue, c.continue_queue);
    EXPECT_EQ(error.retry_after, c.retry_after);
  }
}

TEST(CloudCall, ReadsAnAnswerOfExactlyTheLimit) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  service.inject({{"path", kAccountRoute}, {"status", 200}, {"size", SUCCESS_BODY_LIMIT}});
  Json answer = cloud.call(kAccountRoute, {.authenticated = false});
  EXPECT_EQ(answer["pad"].get<std::string>().size(), SUCCESS_BODY_LIMIT - 10);
}

TEST(CloudCall, TimesOutAWaitAndRefusesAnUnreachableService) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  service.inject(
      {{"path", kAccountRoute}, {"delay", 4}, {"status", 200}, {"json", Json::object()}});
  CloudError slow =
      cloud_error([&] { cloud.call(kAccountRoute, {.authenticated = false, .timeout = 1}); });
  EXPECT_EQ(slow.what(), std::string(kUnreachable));
  EXPECT_TRUE(slow.retryable);

  Cloud nowhere("http://127.0.0.1:1");
  CloudError refused = cloud_error([&] { nowhere.call(kAccountRoute, {.authenticated = false}); });
  EXPECT_EQ(refused.what(), std::string(kUnreachable));
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.retryable);
}

TEST(CloudCall, SendsExactHeadersAndEscapedCompactJson) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  cloud.call("/api/companion/pair",
             {.body = OrderedJson{{"device_name", "Café"}, {"a", {1, 2}}}, .authenticated = false});
  Json last = service.record()["last"]["POST /api/companion/pair"];
  EXPECT_EQ(last["body"], "{\"device_name\":\"Caf\\u00e9\",\"a\":[1,2]}");
  EXPECT_EQ(last["headers"]["accept"], "application/json");
  EXPECT_EQ(last["headers"]["user-agent"], "TheOmbrielCompanion/0.1");
  EXPECT_EQ(last["headers"]["content-type"], "application/json");
  EXPECT_FALSE(last["headers"].contains("authorization"));
  EXPECT_FALSE(last["headers"].contains("expect"));

  connect(cloud, service);
  cloud.account();
  Json headers = service.record()["last"]["GET /api/companion/account"]["headers"];
  EXPECT_EQ(headers["authorization"], "Bearer (hidden)");
  EXPECT_FALSE(headers.contains("content-type"));
}

TEST(CloudCall, RefusesBadRequestsBeforeSending) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  EXPECT_THROW(cloud.call("/api/other"), ValidationError);
  EXPECT_THROW(cloud.call("/api/companion/pair",
                          {.body = OrderedJson{{"x", std::numeric_limits<double>::quiet_NaN()}},
                           .authenticated = false}),
               ValidationError);
  EXPECT_THROW(cloud.call("/api/companion/pair",
                          {.body = OrderedJson{{"x", "\xff"}}, .authenticated = false}),
               ValidationError);
  CloudError no_token = cloud_error([&] { cloud.account(); });
  EXPECT_STREQ(no_token.what(), "Connect your account to review photos.");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(service.record()["calls"].size(), 0u);
}

TEST(CloudPairing, ConnectsThroughTheVerificationPageAndDisconnects) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  EXPECT_FALSE(cloud.connected());
  Json pairing = cloud.pair();
  for (const char* name :
       {"pair_id", "device_code", "user_code", "verification_url", "expires_in", "interval"}) {
    EXPECT_TRUE(pairing.contains(name)) << name;
  }
  EXPECT_EQ(pairing["verification_url"].get<std::string>().rfind(service.origin() + "/", 0), 0u);
  EXPECT_EQ(service.record()["last"]["POST /api/companion/pair"]["body"],
            "{\"device_name\":\"My computer\"}");
  // The page shows the code the companion shows.
  auto page = testing_support::http_request("GET", pairing["verification_url"]);
  EXPECT_NE(page.body.find(pairing["user_code"].get<std::string>()), std::string::npos);

  EXPECT_EQ(cloud.finish_pair(pairing["pair_id"], pairing["device_code"]),
            Json({{"pending", true}}));
  EXPECT_FALSE(cloud.connected());
  ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
  OrderedJson done = cloud.finish_pair(pairing["pair_id"], pairing["device_code"]);
  EXPECT_EQ(done["pending"], false);
  EXPECT_EQ(done["account"]["email"], "photographer@localhost");
  EXPECT_EQ(done["account"]["credits"], 100);
  EXPECT_EQ(done["account"]["balance_credit_units"], 200);
  EXPECT_EQ(done["account"]["pricing_version"], 2);
  EXPECT_EQ(done["account"]["processing_modes"]["turbo"]["credit_units"], 4);
  EXPECT_EQ(cloud.account_cache(), done["account"]);
  EXPECT_TRUE(cloud.connected());
  EXPECT_EQ(service.ledger()["tokens"].size(), 1u);

  cloud.disconnect();
  EXPECT_FALSE(cloud.connected());
  EXPECT_EQ(cloud.account_cache(), Json::object());
  EXPECT_EQ(service.ledger()["tokens"].size(), 0u);  // revoked at the service
  EXPECT_EQ(service.calls("DELETE /api/companion/token"), 1);
  // Without a token nothing is sent.
  cloud.disconnect();
  EXPECT_EQ(service.calls("DELETE /api/companion/token"), 1);
}

TEST(CloudPairing, RefusesBadPairingAndTokenAnswers) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  const std::string port = service.origin().substr(service.origin().rfind(':'));
  struct Case {
    Json merge;
    const char* message;
  };
  const Case cases[] = {
      {{{"interval", nullptr}}, "The service returned incomplete connection details."},
      {{{"verification_url", "http://localhost" + port + "/connect"}},
       "The account connection page is outside the configured service."},
      {{{"verification_url", "http://me@127.0.0.1" + port + "/connect"}},
       "The account connection page is outside the configured service."},
      {{{"verification_url", "https://127.0.0.1" + port + "/connect"}},
       "The account connection page is outside the configured service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge.dump());
    service.inject({{"path", "/api/companion/pair"}, {"merge", c.merge}});
    EXPECT_STREQ(cloud_error([&] { cloud.pair(); }).what(), c.message);
  }

  // A token refused for its form leaves the client disconnected.
  for (const Json& token : {Json(std::string(DEVICE_TOKEN_LIMIT + 1, 't')), Json(""), Json(5),
                            Json("line\r\nX-Injected: 1")}) {
    Json pairing = cloud.pair();
    ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
    service.inject({{"path", "/api/companion/token"}, {"merge", {{"access_token", token}}}});
    EXPECT_STREQ(
        cloud_error([&] { cloud.finish_pair(pairing["pair_id"], pairing["device_code"]); }).what(),
        "The account connection did not return a device token.");
    EXPECT_FALSE(cloud.connected());
  }
  // Any status but 428 passes on.
  CloudError unknown = cloud_error([&] { cloud.finish_pair("nope", "nope"); });
  EXPECT_EQ(unknown.status, 400);
  EXPECT_STREQ(unknown.what(), "That connection request is not known. Start a new connection.");
}

TEST(CloudPairing, FailedDisconnectKeepsTheDeviceConnected) {
  ServiceProcess service;
  Cloud cloud(service.origin());
  connect(cloud, service);
  OrderedJson account = cloud.account_cache();
  service.inject({{"path", "/api/companion/token"},
                  {"method", "DELETE"},
                  {"truncate", true},
                  {"status", 200}});
  EXPECT_TRUE(cloud_error([&] { cloud.disconnect(); }).retryable);
  EXPECT_TRUE(cloud.connected());
  EXPECT_EQ(cloud.account_cache(), account);
  EXPECT_EQ(cloud.account()["email"], "photographer@localhost");  // the token still works
}

TEST(CloudTls, TrustsTheTestAuthorityOnlyWhenThePlatformDoes) {
  testing_support::TempFolder folder;
  auto certificates = testing_support::make_test_certificates(folder.path());
  ServiceProcess service(nullptr, &certificates);
  ASSERT_EQ(service.origin().rfind("https://127.0.0.1:", 0), 0u);
  const char* saved = ::getenv("SSL_CERT_FILE");
  std::string previous = saved ? saved : "";

  ::unsetenv("SSL_CERT_FILE");
  Cloud untrusted(service.origin());
  CloudError error = cloud_error([&] { untrusted.pair(); });
  EXPECT_STREQ(error.what(), kUnreachable);
  EXPECT_EQ(service.calls("POST /api/companion/pair"), 0);

  ::setenv("SSL_CERT_FILE", certificates.authority.c_str(), 1);
  Cloud cloud(service.origin());
  connect(cloud, service);
  EXPECT_EQ(cloud.account()["email"], "photographer@localhost");
  service.inject({{"path", "/api/companion/account"}, {"status", 302}, {"location", "/"}});
  EXPECT_EQ(cloud_error([&] { cloud.account(); }).status, 302);

  if (saved) {
    ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace companion
