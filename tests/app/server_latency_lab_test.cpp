// Latency of lab servers measured by the real engine, run in the lab's client namespace as the
// app runs it on a machine: through the engine client, four at a time, four seconds each.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <algorithm>
#include <iostream>

#include "app/desktop/desktop_helper_client.h"
#include "app/desktop/engine_process.h"
#include "app/errors/errors.h"
#include "app/latency/server_latency.h"
#include "model_cases.h"
#include "network_lab.h"
#include "support/require.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::kUuid;

// host may be an address or a name; the TLS server name stays the same for each, so entries differ
// just in endpoint and label.
QString link(const std::string& host, int port, const std::string& name) {
  return QStringLiteral("vless://") + kUuid + "@" + fromUtf8(host) + ":" + QString::number(port) +
         "?security=tls&sni=vless.quillon.test#" + fromUtf8(name);
}

TEST(ServerLatencyLab, LabServersMeasuredThroughTheEngine) {
  QUILLON_REQUIRE_ROOT("the network lab builds namespaces");
  lab::NetworkLab lab;
  const QString engine = QStringLiteral(QUILLON_ENGINE_PATH);
  // The engine is started through ip netns exec, so its connections leave from the lab's client
  // namespace and not from the machine's own network. The callback holds lab by reference, which
  // works because lab is declared first and so is destroyed after the client.
  auto client = std::make_shared<DesktopHelperClient>([&lab, engine] {
    return startEngineProcess(QStringLiteral("ip"),
                              {QStringLiteral("netns"), QStringLiteral("exec"), fromUtf8(lab.clientNamespace()), engine},
                              QFileInfo(engine).absolutePath());
  });
  // Adapts the client to the function type that ServerLatency takes. Capturing the shared pointer
  // keeps the client alive as long as a copy of this function exists.
  const LatencyRequest request = [client](Json arguments) {
    return client->invoke(QStringLiteral("measureLatency"), std::move(arguments));
  };

  // One measurement on its own first, so that an engine that fails the request says so here.
  const auto probe = request(Json{{"host", lab.address("service")}, {"port", 443}});
  // ServerLatency turns an engine error into a result without milliseconds, so without this check
  // a failing engine would look like seven unreachable servers.
  ASSERT_NO_THROW((void)testing::resultOf(probe)) << "the engine failed measureLatency";

  Subscription account;
  account.id = QStringLiteral("quillon");
  account.quillon = true;
  // The order matters, as the checks at the end go by index: 2 is an address nobody uses, 6 is a
  // closed port, and the other five must answer.
  account.nodes = {
      Node(link(lab.address("service"), 443, "service"), QStringLiteral("service")),
      Node(link("api.quillon.test", 443, "by name"), QStringLiteral("by name")),
      Node(link(lab.info()["unused_address"].get<std::string>(), 443, "nobody"), QStringLiteral("nobody")),
      Node(link(lab.address("doh1"), 443, "doh1"), QStringLiteral("doh1")),
      Node(link(lab.address("doh2"), 443, "doh2"), QStringLiteral("doh2")),
      Node(link(lab.address("service_alt"), 443, "service_alt"), QStringLiteral("service_alt")),
      Node(link(lab.address("service"), 9, "closed port"), QStringLiteral("closed port")),
  };
  const auto subscription = std::make_shared<const Subscription>(account);
  const auto servers = serverRefs(subscription);

  auto latency = ServerLatency::create(request, systemScheduler());
  latency->retain(servers);
  const auto all = latency->measureAll(servers);
  // Seven servers, four at a time with four seconds each, take two rounds or about 8 seconds at
  // worst; the rest of the minute is slack for a slow machine.
  ASSERT_TRUE(testing::settle(all, std::chrono::seconds(60)));

  // The list in the order the server list shows it, with each server's result.
  std::vector<std::pair<QString, std::optional<int64_t>>> shown;
  for (const auto& server : servers) {
    // Two levels of absence: no result at all means the server was not measured, while a result
    // without milliseconds means it was measured and gave no usable answer.
    const auto result = latency->result(server.get());
    ASSERT_TRUE(result.has_value()) << server->name().toStdString();
    EXPECT_FALSE(latency->measuring(server.get()));
    shown.emplace_back(server->name(), result->milliseconds);
  }
  for (const auto& [name, ms] : shown) std::cout << name.toStdString() << ": " << (ms ? std::to_string(*ms) + " ms" : "—") << "\n";
  ASSERT_EQ(shown.size(), 7u);
  for (int measured : {0, 1, 3, 4, 5}) {
    ASSERT_TRUE(shown[size_t(measured)].second.has_value()) << shown[size_t(measured)].first.toStdString();
    EXPECT_GE(*shown[size_t(measured)].second, 0);
    // 4000 ms is the time allowed for one measurement, so a value at or above it should have
    // become an empty result.
    EXPECT_LT(*shown[size_t(measured)].second, 4000);
  }
  EXPECT_EQ(shown[2].second, std::nullopt) << "nobody listens there";
  EXPECT_EQ(shown[6].second, std::nullopt) << "closed port";
  latency->dispose();
}

}  // namespace
}  // namespace quillon
