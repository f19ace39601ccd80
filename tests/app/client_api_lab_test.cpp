// ClientApi through the real engine against the fake service in the network lab: the
// engine runs in the lab's client namespace, the service on api.quillon.test.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/api/client_api.h"
#include "app/errors/errors.h"
#include "app/services/download_subscription.h"
#include "app/services/subscription_address.h"
#include "app/storage/file_secure_storage.h"
#include "app/vpn/native_vpn.h"
#include "network_lab.h"
#include "support/require.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::resultOf;

// The path is given without the common prefix and must match in full. Events that lack a kind or a
// path fall back to an empty text and are not counted.
int countRequests(const nlohmann::json& events, const std::string& path) {
  int n = 0;
  for (const auto& e : events)
    if (e.value("kind", "") == "request" && e.value("path", "") == "/api/client/v1" + path) ++n;
  return n;
}

class ClientApiLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab builds namespaces");
    net = std::make_unique<lab::NetworkLab>();
    const QString ns = QString::fromStdString(net->clientNamespace());
    // Running the engine through "ip netns exec" puts that process alone into the client
    // namespace; the test process stays outside. The namespace name is captured by value because
    // the launcher outlives SetUp.
    EngineLauncher launcher = [ns] {
      return startEngineProcess(QStringLiteral("ip"),
                                QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                            QStringLiteral(QUILLON_ENGINE_PATH)},
                                QStringLiteral("/"));
    };
    WindowsVpn::useClient(std::make_shared<DesktopHelperClient>(launcher));
  }
  // The client is set for the whole process, so it is taken back before the lab is destroyed and
  // before another test starts.
  void TearDown() override { WindowsVpn::useClient(nullptr); }

  // Each call makes a new object over the same file. A second ClientApi therefore sees what the
  // first one saved, which is how the tests imitate a restart.
  std::shared_ptr<SecureStorage> storage() { return std::make_shared<FileSecureStorage>(dir.path() + "/storage.json"); }

  // Signs in with a password and saves the session explicitly. The returned copy stays as first
  // issued, so a test can compare it with a refreshed session.
  Json signIn(ClientApi& api) {
    const QString installation = resultOf(api.installationId());
    Json body = {{"email", "demo@quillon.test"},
                 {"password", "demo-password"},
                 {"device_name", "Quillon windows"},
                 {"installation_id", toUtf8(installation)}};
    Json session = resultOf(api.request(QStringLiteral("/auth/password"), QStringLiteral("POST"), body));
    EXPECT_TRUE(testing::settle(api.save(session)));
    return session;
  }

  std::unique_ptr<lab::NetworkLab> net;
  QTemporaryDir dir;
};

TEST_F(ClientApiLab, SignInRefreshOnceAfter401AndStorageAcrossARestart) {
  ClientApi api(storage());
  const Json session = signIn(api);
  // Checked first because reading a missing key from a constant JSON object is not allowed.
  ASSERT_TRUE(session.contains("device_id"));
  EXPECT_EQ(resultOf(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true))["email"],
            "demo@quillon.test");

  // Access tokens stop working; the next call refreshes once and repeats.
  net->service("expire_access", {{"device_id", session["device_id"].get<std::string>()}});
  // Empties the log, so the earlier request for "/me" is not counted below.
  net->log("service", true);
  EXPECT_EQ(resultOf(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true))["email"],
            "demo@quillon.test");
  const auto events = net->log("service");
  EXPECT_EQ(countRequests(events, "/auth/refresh"), 1);
  // The refused request and its repetition after the refresh.
  EXPECT_EQ(countRequests(events, "/me"), 2);
  EXPECT_NE((*api.session())["access_token"], session["access_token"]);

  ClientApi restarted(storage());
  ASSERT_TRUE(testing::settle(restarted.load()));
  ASSERT_TRUE(restarted.session());
  // Equality with the current session shows that the refreshed tokens reached the file, not just
  // memory.
  EXPECT_EQ(restarted.session()->dump(), api.session()->dump());
}

TEST_F(ClientApiLab, RevokedSessionSignsOut) {
  ClientApi api(storage());
  const Json session = signIn(api);
  bool revoked = false;
  api.onRevoked = [&revoked] {
    revoked = true;
    return async::ready();
  };
  net->service("revoke_device", {{"device_id", session["device_id"].get<std::string>()}});
  const ApiError e = failureOf<ApiError>(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true));
  EXPECT_EQ(e.sessionState(), QStringLiteral("revoked"));
  EXPECT_TRUE(revoked);
  // The session must be gone from memory here and, through the second object below, from the file
  // as well.
  EXPECT_FALSE(api.session());
  ClientApi restarted(storage());
  ASSERT_TRUE(testing::settle(restarted.load()));
  EXPECT_FALSE(restarted.session());
}

// A connect link of the service leads to its own subscription, fetched through the engine's relay.
TEST_F(ClientApiLab, OwnSubscriptionThroughTheRelay) {
  const auto address = subscriptionFromConnectLink(QStringLiteral("quillon://connect/5B8E2C1A-7D34-4F6E-9A10-3C2B1D0E9F87"));
  ASSERT_TRUE(address);
  net->log("service", true);
  Subscription s = resultOf(downloadSubscription(*address));
  EXPECT_FALSE(s.nodes.empty());
  EXPECT_FALSE(s.name.isEmpty());
  EXPECT_EQ(s.url, *address);
  // The link carries the identifier in upper case, but the request is expected in lower case, and
  // exactly once.
  EXPECT_EQ(countRequests(net->log("service"), "/subscription/5b8e2c1a-7d34-4f6e-9a10-3c2b1d0e9f87"), 1);
}

}  // namespace
}  // namespace quillon
