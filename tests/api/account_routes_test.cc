// The account routes of the real companion, paired with the real local review service.
#include <gtest/gtest.h>

#include "tests/support/companion_process.h"
#include "tests/support/service_process.h"

namespace companion {
namespace {

using testing_support::Companion;
using testing_support::HttpResponse;
using testing_support::ServiceProcess;
using vantrel::Json;

// Follows one device from unpaired to disconnected. The steps build on each other: each poll
// depends on the pairing state that the requests before it left behind.
TEST(AccountRoutes, PairPollShowAndDisconnect) {
  ServiceProcess service;
  Companion companion({"--service", service.origin()});
  Json state = companion.get("/api/state").json();
  EXPECT_EQ(state["service"], service.origin());
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["account"], Json::object());
  // Both values are right, depending on whether a Secret Service answers where the test runs.
  EXPECT_TRUE(state["credential_store"] == "system" || state["credential_store"] == "session");

  // Polling before any pairing is refused; so is an account without a token.
  HttpResponse early = companion.post("/api/account/poll", Json::object());
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.error(), "That connection code expired. Start a new connection.");
  HttpResponse anonymous = companion.get("/api/account");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.error(), "Connect your account to review photos.");

  HttpResponse paired = companion.post("/api/account/pair", Json::object());
  ASSERT_EQ(paired.status, 200);
  // Compared as raw text, since the position of the first field cannot be seen in the parsed
  // object.
  EXPECT_EQ(paired.body.find("{\"user_code\":"), 0u) << paired.body;
  Json pairing = paired.json();
  EXPECT_EQ(pairing.size(), 4u);  // no pair id or device code leaves the companion
  EXPECT_EQ(pairing["interval"], 2);
  // A poll before the confirmation leaves the pairing in place, so the next one can still finish
  // it.
  EXPECT_EQ(companion.post("/api/account/poll", Json::object()).json(), Json({{"pending", true}}));

  ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
  Json done = companion.post("/api/account/poll", Json::object()).json();
  EXPECT_EQ(done["pending"], false);
  EXPECT_EQ(done["account"]["email"], "photographer@localhost");
  // A finished pairing is dropped.
  EXPECT_EQ(companion.post("/api/account/poll", Json::object()).status, 400);

  state = companion.get("/api/state").json();
  EXPECT_EQ(state["connected"], true);
  // Credits, not units: the account's 200 units are 100 credits.
  EXPECT_EQ(state["account"]["credits"], 100);
  HttpResponse account = companion.get("/api/account");
  EXPECT_EQ(account.body.find("{\"email\":\"photographer@localhost\",\"credits\":100,"), 0u)
      << account.body;

  // A service that redirects is reported as 502 and changes nothing.
  service.inject({{"path", "/api/companion/account"}, {"status", 302}, {"location", "/"}});
  // The redirect is not followed. The rule serves this one request, and the device stays paired
  // for the steps below.
  HttpResponse moved = companion.get("/api/account");
  EXPECT_EQ(moved.status, 502);
  EXPECT_EQ(moved.error(),
            "The review service changed address. Check the service setting before reconnecting.");
  // A refused revocation leaves the device connected.
  service.inject({{"path", "/api/companion/token"},
                  {"method", "DELETE"},
                  {"status", 503},
                  {"json", {{"detail", "Try later."}}}});
  // The service's 503 becomes a local 502 with its text kept. The local token may be dropped only
  // once the service has agreed to revoke it, or a live token would stay behind there.
  HttpResponse refused = companion.post("/api/account/disconnect", Json::object());
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.error(), "Try later.");
  EXPECT_EQ(companion.get("/api/state").json()["connected"], true);

  // The injected refusal is used up, so this second attempt reaches the service and succeeds.
  EXPECT_EQ(companion.post("/api/account/disconnect", Json::object()).json(),
            Json({{"connected", false}}));
  state = companion.get("/api/state").json();
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["account"], Json::object());
  // Shows that the token was revoked at the service too, not merely forgotten by the companion.
  EXPECT_EQ(service.ledger()["tokens"].size(), 0u);
}

TEST(AccountRoutes, ServiceStatusesPassThroughOrBecome502) {
  ServiceProcess service;
  Companion companion({"--service", service.origin()});
  struct Case {
    int service_status;
    int local_status;
  };
  // 402, 403 and 429 keep their status, because they tell the user something about the account or
  // the rate of requests. The 400 and the 500 both become 502, as the local request itself was not
  // at fault. The service's text comes through in all five cases.
  for (const Case& c :
       {Case{402, 402}, Case{403, 403}, Case{429, 429}, Case{400, 502}, Case{500, 502}}) {
    // Each rule is consumed by the one pair request that follows, so the cases do not affect each
    // other and no pairing is ever started.
    service.inject({{"path", "/api/companion/pair"},
                    {"status", c.service_status},
                    {"json", {{"detail", "From the service."}}}});
    HttpResponse answer = companion.post("/api/account/pair", Json::object());
    EXPECT_EQ(answer.status, c.local_status) << c.service_status;
    EXPECT_EQ(answer.error(), "From the service.");
  }
}

}  // namespace
}  // namespace companion
