// The device token in the operating system's credential store: a real Secret Service
// (gnome-keyring in the private session of scripts/with-session.sh) and the fallback to memory
// when none answers.
#include "companion/account/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "companion/account/cloud.h"
#include "tests/support/service_process.h"

namespace companion {
namespace {

using testing_support::ServiceProcess;

// The tests that need the Secret Service run only inside the session script, which starts one.
bool in_private_session() { return ::getenv("OMBRIEL_SESSION_READY") != nullptr; }

void connect(Cloud& cloud, const ServiceProcess& service) {
  Json pairing = cloud.pair();
  ASSERT_EQ(service.confirm(pairing["user_code"]), 200);
  ASSERT_EQ(cloud.finish_pair(pairing["pair_id"], pairing["device_code"])["pending"], false);
}

TEST(CredentialStore, KeepsEntriesInTheSecretService) {
  if (!in_private_session()) GTEST_SKIP() << "needs scripts/with-session.sh (gnome-keyring)";
  std::unique_ptr<CredentialStore> store = CredentialStore::open_system();
  ASSERT_NE(store, nullptr);
  const std::string service = "The Ombriel companion test-entry";
  EXPECT_EQ(store->read(service, "device"), std::nullopt);
  store->write(service, "device", "first");
  store->write(service, "device", "second");  // replaces
  EXPECT_EQ(store->read(service, "device"), "second");
  EXPECT_EQ(store->read(service, "someone else"), std::nullopt);
  store->remove(service, "device");
  store->remove(service, "device");  // a missing entry is fine
  EXPECT_EQ(store->read(service, "device"), std::nullopt);
}

TEST(CredentialStore, DeviceTokenOutlivesTheClientUntilDisconnect) {
  if (!in_private_session()) GTEST_SKIP() << "needs scripts/with-session.sh (gnome-keyring)";
  ServiceProcess service;
  std::string entry = credential_service(service.origin());
  EXPECT_EQ(entry, "The Ombriel companion " + service.origin());
  {
    Cloud cloud(service.origin());
    EXPECT_EQ(cloud.credential_store(), "system");
    EXPECT_FALSE(cloud.connected());
    connect(cloud, service);
    EXPECT_EQ(cloud.credential_store(), "system");
  }
  auto store = CredentialStore::open_system();
  std::optional<std::string> token = store->read(entry, "device");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);

  Cloud restarted(service.origin());  // a later run reads the token back
  EXPECT_TRUE(restarted.connected());
  EXPECT_EQ(restarted.account()["email"], "photographer@localhost");
  Cloud other_origin("http://localhost:" +
                     service.origin().substr(service.origin().rfind(':') + 1));
  EXPECT_FALSE(other_origin.connected());  // each origin has its own entry

  restarted.disconnect();
  EXPECT_EQ(store->read(entry, "device"), std::nullopt);
  EXPECT_FALSE(Cloud(service.origin()).connected());
}

// Without a session bus there is no Secret Service: the token lives in memory for this run.
// Runs in a child process, so the bus address of the rest of the suite stays untouched.
TEST(CredentialStore, FallsBackToSessionWhenNoSecretServiceAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ombriel-bus", 1);
        bool fallback = false;
        bool connected = false;
        {
          // Ended before exit(), which runs no destructors: the service must not outlive the test.
          ServiceProcess service;
          Cloud cloud(service.origin());
          fallback = CredentialStore::open_system() == nullptr &&
                     cloud.credential_store() == "session" && !cloud.connected();
          connect(cloud, service);
          connected = cloud.connected() && cloud.credential_store() == "session";
        }
        std::exit(fallback && connected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace companion
