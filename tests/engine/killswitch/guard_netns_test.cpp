// The real kill switch in namespaces of the test's own: what passes and what is blocked, the
// rules it leaves in the kernel, and that a killed holder leaves nothing behind. The filtering
// runs only inside the lab's client namespace, never in the namespace of the test itself.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netns_lab.h"
#include "ruleset_listing.h"
#include "support/require.h"

namespace quillon::killswitch::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEngineMark = "0x51564e";  // the mark the engine's own sockets carry
constexpr const char* kNoMark = "0";
constexpr const char* kBlockedWithin = "1500";     // a blocked SYN gets no answer at all
constexpr const char* kPermittedWithin = "10000";  // a permitted one is answered at once

class GuardNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE(NetnsLab::available(), "root and ip netns, for namespaces of the test's own");
    lab_ = std::make_unique<NetnsLab>();
    ASSERT_TRUE(lab_->ready()) << "could not build the namespaces";
    holder_ = std::make_unique<Child>(NetnsLab::inside(lab_->client(), {KILLSWITCH_HOLDER}));
    ASSERT_TRUE(holder_->started());
    ASSERT_EQ(holder_->readLine(10s), "ready");
  }

  void TearDown() override {
    holder_.reset();
    servers_.clear();
    lab_.reset();
  }

  std::string command(const std::string& line) {
    if (!holder_->writeLine(line)) return "holder gone";
    return holder_->readLine(15s);
  }

  bool connects(const std::string& ns, const std::string& address, int port, const char* mark,
                const char* millis) {
    return lab_->runIn(ns, {KILLSWITCH_PROBE, "tcp-connect", address, std::to_string(port), mark,
                            millis}) == 0;
  }

  void serve(const std::string& ns, const std::string& address, int port, const char* mark) {
    auto server = std::make_unique<Child>(NetnsLab::inside(
        ns, {KILLSWITCH_PROBE, "tcp-serve", address, std::to_string(port), mark}));
    ASSERT_EQ(server->readLine(10s), "listening");
    servers_.push_back(std::move(server));
  }

  // Whether a datagram sent from `fromPort` in `fromNs` reaches `address`:`port` in `toNs`.
  bool datagramArrives(const std::string& fromNs, int fromPort, const std::string& toNs,
                       const std::string& address, int port, bool expectArrival) {
    Child receiver(NetnsLab::inside(toNs, {KILLSWITCH_PROBE, "udp-recv", address,
                                           std::to_string(port), expectArrival ? "10000" : "1500"}));
    if (receiver.readLine(10s) != "listening") return false;
    (void)lab_->runIn(fromNs, {KILLSWITCH_PROBE, "udp-send", address, std::to_string(port),
                               std::to_string(fromPort)});
    return receiver.wait(15s) == 0;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<Child> holder_;
  std::vector<std::unique_ptr<Child>> servers_;
};

struct Family {
  const char* name;
  const char* clientAddress;
  const char* hostAddress;
};
const Family kFamilies[] = {{"IPv4", NetnsLab::kClientV4, NetnsLab::kHostV4},
                            {"IPv6", NetnsLab::kClientV6, NetnsLab::kHostV6}};

TEST_F(GuardNetnsTest, BlocksUnmarkedFlowsAndPassesTheEnginesOwn) {
  for (const Family& f : kFamilies) serve(lab_->host(), f.hostAddress, 7000, kNoMark);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(connects(lab_->client(), f.hostAddress, 7000, kNoMark, kPermittedWithin));
  }

  ASSERT_EQ(command("enable"), "ok");
  // Forget the neighbours, so that the engine's IPv6 flow needs neighbour discovery to pass.
  for (const std::string& ns : {lab_->client(), lab_->host()})
    ASSERT_EQ(lab_->runIn(ns, {"ip", "neigh", "flush", "all"}), 0);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(connects(lab_->client(), f.hostAddress, 7000, kNoMark, kBlockedWithin));
    EXPECT_TRUE(connects(lab_->client(), f.hostAddress, 7000, kEngineMark, kPermittedWithin));
  }

  ASSERT_EQ(command("disable"), "ok");
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(connects(lab_->client(), f.hostAddress, 7000, kNoMark, kPermittedWithin));
  }
}

TEST_F(GuardNetnsTest, IncomingFlowsPassOnlyToTheEnginesSockets) {
  for (const Family& f : kFamilies) {
    serve(lab_->client(), f.clientAddress, 7001, kNoMark);
    serve(lab_->client(), f.clientAddress, 7002, kEngineMark);
  }
  ASSERT_EQ(command("enable"), "ok");
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(connects(lab_->host(), f.clientAddress, 7001, kNoMark, kBlockedWithin));
    EXPECT_TRUE(connects(lab_->host(), f.clientAddress, 7002, kNoMark, kPermittedWithin));
  }
}

TEST_F(GuardNetnsTest, LoopbackPasses) {
  serve(lab_->client(), "127.0.0.1", 7003, kNoMark);
  serve(lab_->client(), "::1", 7003, kNoMark);
  ASSERT_EQ(command("enable"), "ok");
  EXPECT_TRUE(connects(lab_->client(), "127.0.0.1", 7003, kNoMark, kPermittedWithin));
  EXPECT_TRUE(connects(lab_->client(), "::1", 7003, kNoMark, kPermittedWithin));
}

TEST_F(GuardNetnsTest, DhcpPortsPassBothWays) {
  ASSERT_EQ(command("enable"), "ok");
  struct Case {
    const char* what;
    bool outgoing;  // from the client to the host
    const Family* family;
    int fromPort;
    int toPort;
    bool passes;
  };
  const Family* v4 = &kFamilies[0];
  const Family* v6 = &kFamilies[1];
  const Case cases[] = {
      {"v4 request", true, v4, 68, 67, true},
      {"v4 from another port", true, v4, 5068, 67, false},
      {"v4 answer", false, v4, 67, 68, true},
      {"v4 answer from another port", false, v4, 5067, 68, false},
      {"v6 request", true, v6, 546, 547, true},
      {"v6 from another port", true, v6, 5546, 547, false},
      {"v6 answer", false, v6, 547, 546, true},
      {"v6 answer from another port", false, v6, 5547, 546, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& from = c.outgoing ? lab_->client() : lab_->host();
    const std::string& to = c.outgoing ? lab_->host() : lab_->client();
    const char* address = c.outgoing ? c.family->hostAddress : c.family->clientAddress;
    EXPECT_EQ(datagramArrives(from, c.fromPort, to, address, c.toPort, c.passes), c.passes);
  }
}

TEST_F(GuardNetnsTest, TunnelDeviceIsPermittedAfterStartUntilTheNextEnable) {
  serve(lab_->host(), NetnsLab::kTunnelHostV4, 7004, kNoMark);
  serve(lab_->host(), NetnsLab::kHostV4, 7004, kNoMark);
  serve(lab_->client(), NetnsLab::kTunnelClientV4, 7005, kNoMark);

  ASSERT_EQ(command("enable"), "ok");
  EXPECT_FALSE(connects(lab_->client(), NetnsLab::kTunnelHostV4, 7004, kNoMark, kBlockedWithin));

  ASSERT_EQ(command("after-start"), "ok");
  EXPECT_TRUE(connects(lab_->client(), NetnsLab::kTunnelHostV4, 7004, kNoMark, kPermittedWithin));
  EXPECT_TRUE(connects(lab_->host(), NetnsLab::kTunnelClientV4, 7005, kNoMark, kPermittedWithin));
  EXPECT_FALSE(connects(lab_->client(), NetnsLab::kHostV4, 7004, kNoMark, kBlockedWithin));

  // The next cold start drops the old device's permits before its new tunnel is up.
  ASSERT_EQ(command("enable"), "ok");
  EXPECT_FALSE(connects(lab_->client(), NetnsLab::kTunnelHostV4, 7004, kNoMark, kBlockedWithin));
  ASSERT_EQ(command("after-start"), "ok");
  EXPECT_TRUE(connects(lab_->client(), NetnsLab::kTunnelHostV4, 7004, kNoMark, kPermittedWithin));
}

// The same with a real TUN device of that name: what the engine's proxy core creates.
TEST_F(GuardNetnsTest, RealTunDeviceIsPermittedAfterStart) {
  // The veth stand-in gives way to a TUN device of the same name.
  ASSERT_EQ(lab_->runIn(lab_->client(), {"ip", "link", "del", "Quillon"}), 0);
  const std::string through = "203.0.113.9";  // routed into the TUN device
  auto watchTun = [&](const char* millis) {
    return std::make_unique<Child>(NetnsLab::inside(
        lab_->client(), {KILLSWITCH_PROBE, "tun-watch", "Quillon", through, millis}));
  };
  auto tun = watchTun("1500");
  ASSERT_EQ(tun->readLine(10s), "listening");
  ASSERT_EQ(lab_->runIn(lab_->client(), {"ip", "addr", "add", "203.0.113.1/24", "dev", "Quillon"}), 0);
  ASSERT_EQ(lab_->runIn(lab_->client(), {"ip", "link", "set", "Quillon", "up"}), 0);

  ASSERT_EQ(command("enable"), "ok");
  EXPECT_FALSE(connects(lab_->client(), through, 7007, kNoMark, "1000"));
  EXPECT_EQ(tun->wait(10s), 1) << "a packet left through the TUN device before it was permitted";

  // A fresh device, as a cold start makes one: found by name, permitted once started.
  tun = watchTun("10000");
  ASSERT_EQ(tun->readLine(10s), "listening");
  ASSERT_EQ(lab_->runIn(lab_->client(), {"ip", "addr", "add", "203.0.113.1/24", "dev", "Quillon"}), 0);
  ASSERT_EQ(lab_->runIn(lab_->client(), {"ip", "link", "set", "Quillon", "up"}), 0);
  ASSERT_EQ(command("after-start"), "ok");
  (void)connects(lab_->client(), through, 7007, kNoMark, "1000");  // nobody answers; the SYN counts
  EXPECT_EQ(tun->wait(15s), 0);
}

TEST_F(GuardNetnsTest, RuleCountsAcrossAReconnect) {
  ASSERT_EQ(command("enable"), "ok");
  const auto base = listRuleset(lab_->client());
  ASSERT_TRUE(base.listed);
  EXPECT_TRUE(base.tablePresent);
  ASSERT_EQ(base.rules.size(), 24u);
  EXPECT_EQ(base.countByName(), (std::map<std::string, int>{{"Quillon: DHCP", 4},
                                                           {"Quillon: IPv6 neighbour discovery", 8},
                                                           {"Quillon: block outside tunnel", 4},
                                                           {"Quillon: helper underlay", 4},
                                                           {"Quillon: loopback", 4}}));

  ASSERT_EQ(command("after-start"), "ok");
  const auto withTunnel = listRuleset(lab_->client());
  ASSERT_EQ(withTunnel.rules.size(), 28u);
  EXPECT_EQ(withTunnel.countByName().at("Quillon: selected tunnel"), 4);
  // Every chain still ends with its block: the permits went in ahead of it.
  ASSERT_EQ(withTunnel.hooks.size(), 4u);
  for (const auto& [chain, hook] : withTunnel.hooks) {
    SCOPED_TRACE(chain);
    const auto names = withTunnel.namesIn(chain);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "Quillon: block outside tunnel");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Quillon: selected tunnel"), 1);
  }

  // A reconnect replaces the permits; the base rules are the very same kernel objects.
  ASSERT_EQ(command("enable"), "ok");
  const auto again = listRuleset(lab_->client());
  ASSERT_EQ(again.rules.size(), 24u);
  for (std::size_t i = 0; i < base.rules.size(); ++i) EXPECT_EQ(again.rules[i].handle, base.rules[i].handle);
  ASSERT_EQ(command("after-start"), "ok");
  EXPECT_EQ(listRuleset(lab_->client()).countByName().at("Quillon: selected tunnel"), 4);

  ASSERT_EQ(command("disable"), "ok");
  const auto after = listRuleset(lab_->client());
  ASSERT_TRUE(after.listed);
  EXPECT_FALSE(after.mentionsUs);
}

TEST_F(GuardNetnsTest, KilledHolderLeavesNothingBehind) {
  serve(lab_->host(), NetnsLab::kHostV4, 7006, kNoMark);
  ASSERT_EQ(command("enable"), "ok");
  ASSERT_EQ(command("after-start"), "ok");
  // A child that outlives its parent must not keep the rules alive.
  const std::string child = command("spawn-child");
  ASSERT_EQ(child.rfind("child ", 0), 0u) << child;
  const pid_t childPid = std::stoi(child.substr(6));
  ASSERT_EQ(listRuleset(lab_->client()).rules.size(), 28u);

  ASSERT_TRUE(holder_->killHard(10s));
  const auto after = listRuleset(lab_->client());
  ASSERT_TRUE(after.listed);
  EXPECT_FALSE(after.mentionsUs);
  EXPECT_TRUE(connects(lab_->client(), NetnsLab::kHostV4, 7006, kNoMark, kPermittedWithin));
  ::kill(childPid, SIGKILL);
}

TEST_F(GuardNetnsTest, HolderEndingNormallyRemovesItsRules) {
  ASSERT_EQ(command("enable"), "ok");
  ASSERT_EQ(listRuleset(lab_->client()).rules.size(), 24u);
  holder_->closeInput();  // it ends without disabling first
  ASSERT_EQ(holder_->wait(30s), 0);
  const auto after = listRuleset(lab_->client());
  ASSERT_TRUE(after.listed);
  EXPECT_FALSE(after.mentionsUs);
}

}  // namespace
}  // namespace quillon::killswitch::testing
