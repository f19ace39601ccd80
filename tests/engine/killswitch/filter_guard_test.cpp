// The guard's algorithm against a fake filter: which rules, in which order, with which names,
// weights and conditions, and what every failure leaves behind.

#include "killswitch/filter_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_filter.h"
#include "killswitch/guard_rules.h"

namespace quillon::killswitch {
namespace {

using testing::FakeDevices;
using testing::FakeFilter;
using testing::FakeFilterState;

// Runs FilterGuard and its rule builders against filters held in memory, comparing recorded calls
// and the rules left in force. Enabling opens a session, adds a sublayer and then the base rules;
// once the tunnel is up, platformAfterStart adds permits for its device; disabling closes the
// session, which drops everything. Failures are injected by the index of a call, so the exact
// order of calls matters throughout. The tunnel-address rules live in a second filter with a state
// of its own. The DNS rules are checked as plain values, without a guard.
constexpr std::uint32_t kMark = 0x51564e;
// The index the fake lookup gives for the tunnel device, expected again in the conditions of the
// permits.
constexpr std::uint32_t kTunnelIndex = 7;

// The rule names one enable adds, in order, written out rather than derived from the policy.
std::vector<std::string> baseRuleCalls() {
  // The IPv4 layers need no neighbour discovery, so they get four rules each where the IPv6 layers
  // get eight.
  const std::vector<std::string> v4 = {"helper underlay", "loopback", "DHCP", "block outside tunnel"};
  const std::vector<std::string> v6 = {"helper underlay",          "loopback",
                                       "DHCP",                     "IPv6 neighbour discovery",
                                       "IPv6 neighbour discovery", "IPv6 neighbour discovery",
                                       "IPv6 neighbour discovery", "block outside tunnel"};
  std::vector<std::string> calls;
  // Each list is used twice, for the connect layer and then the receive layer of its family: 4 + 4
  // + 8 + 8 = 24 calls.
  for (const auto* labels : {&v4, &v4, &v6, &v6})
    for (const auto& label : *labels) calls.push_back("add Quillon: " + label);
  return calls;
}

// The guard owns its filter and devices, while the tests watch them through state_ and devices_.
// The default member initialisers run before the constructor body, so state_ already exists when
// the fake filter takes a copy of the pointer.
class FilterGuardTest : public ::testing::Test {
 protected:
  FilterGuardTest() {
    auto devices = std::make_unique<FakeDevices>();
    // Taken before ownership moves into the guard. It must not be used once guard_ has been
    // replaced, as the devices go with the old guard.
    devices_ = devices.get();
    guard_ = std::make_unique<FilterGuard>(std::make_unique<FakeFilter>(state_), std::move(devices),
                                           kMark);
  }

  // The rules in force with this name, in the order added.
  std::vector<Rule> rulesNamed(const std::string& name) const {
    // The map is sorted by key and the fake hands out rising keys, so walking it gives the order
    // in which the rules were added.
    std::vector<Rule> found;
    for (const auto& [key, rule] : state_->rules)
      if (rule.name == name) found.push_back(rule);
    return found;
  }

  std::vector<std::uint64_t> keysNamed(const std::string& name) const {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, rule] : state_->rules)
      if (rule.name == name) keys.push_back(key);
    return keys;
  }

  // The device has to be known before platformAfterStart looks it up. A failed ASSERT here returns
  // from this helper only, and the calling test goes on.
  void enableWithTunnel() {
    devices_->devices["Quillon"] = kTunnelIndex;
    ASSERT_TRUE(guard_->platformGuard(true).ok());
    ASSERT_TRUE(guard_->platformAfterStart().ok());
  }

  // Shared with the fake filter and its sessions, so the record can still be read after a session
  // has been closed and destroyed.
  std::shared_ptr<FakeFilterState> state_ = std::make_shared<FakeFilterState>();
  FakeDevices* devices_ = nullptr;
  std::unique_ptr<FilterGuard> guard_;
};

TEST_F(FilterGuardTest, EnableOpensOneSessionWithOneSublayerAndTheBaseRulesInOrder) {
  ASSERT_TRUE(guard_->platformGuard(true).ok());

  std::vector<std::string> expected = {"open Quillon kill switch", "sublayer"};
  for (auto& call : baseRuleCalls()) expected.push_back(call);
  EXPECT_EQ(state_->calls, expected);
  ASSERT_EQ(state_->sublayers.size(), 1u);
  EXPECT_EQ(state_->sublayers[0].first, "Quillon kill switch");
  EXPECT_EQ(state_->sublayers[0].second, 65535);
  // Two IPv4 layers with four rules and two IPv6 layers with eight: 2 * 4 + 2 * 8 = 24.
  EXPECT_EQ(state_->rules.size(), 24u);
  EXPECT_TRUE(guard_->installed());
}

TEST_F(FilterGuardTest, BaseRulesCountPerLabelAndLayer) {
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  struct Case {
    std::string name;
    std::vector<Layer> layers;
  };
  // A layer is listed once per rule, so the four neighbour discovery rules of connectV6 come
  // before the four of recvAcceptV6.
  const std::vector<Case> cases = {
      {"Quillon: helper underlay", {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6, Layer::recvAcceptV6}},
      {"Quillon: loopback", {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6, Layer::recvAcceptV6}},
      {"Quillon: DHCP", {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6, Layer::recvAcceptV6}},
      {"Quillon: IPv6 neighbour discovery",
       {Layer::connectV6, Layer::connectV6, Layer::connectV6, Layer::connectV6, Layer::recvAcceptV6,
        Layer::recvAcceptV6, Layer::recvAcceptV6, Layer::recvAcceptV6}},
      {"Quillon: block outside tunnel", {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6, Layer::recvAcceptV6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Layer> layers;
    for (const Rule& rule : rulesNamed(c.name)) {
      layers.push_back(rule.layer);
      EXPECT_EQ(rule.sublayer, SublayerKey{1});
      // Only the last rule of a layer blocks. Its weight of 1 against 100 for the permits is what
      // lets a permit win over a block that matches the same traffic.
      const bool block = c.name == "Quillon: block outside tunnel";
      EXPECT_EQ(rule.action, block ? Action::block : Action::permit);
      EXPECT_EQ(rule.weight, block ? 1 : 100);
    }
    EXPECT_EQ(layers, c.layers);
  }
}

TEST_F(FilterGuardTest, BaseRuleConditions) {
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  // UDP is protocol 17. A DHCP client uses local port 68 towards 67 for IPv4 and 546 towards 547
  // for IPv6, so the ports must differ between the families and must not be swapped.
  auto dhcp = [](std::uint64_t local, std::uint64_t remote) {
    return std::vector<Condition>{{Field::ipProtocol, Match::equal, 17},
                                  {Field::localPort, Match::equal, local},
                                  {Field::remotePort, Match::equal, remote}};
  };
  // The mark given to the guard's constructor has to come back unchanged as the only condition of
  // this permit.
  const std::vector<Condition> engine = {{Field::socketMark, Match::equal, kMark}};
  const std::vector<Condition> loopback = {{Field::flags, Match::flagsAllSet, 1}};
  struct Case {
    std::string name;
    std::vector<std::vector<Condition>> perRule;  // in the order the rules were added
  };
  const std::vector<Case> cases = {
      {"Quillon: helper underlay", {engine, engine, engine, engine}},
      {"Quillon: loopback", {loopback, loopback, loopback, loopback}},
      {"Quillon: DHCP", {dhcp(68, 67), dhcp(68, 67), dhcp(546, 547), dhcp(546, 547)}},
      {"Quillon: block outside tunnel", {{}, {}, {}, {}}},
  };
  // The block rule is expected with an empty condition list: it matches all traffic in its layer,
  // and what passes is decided by the heavier permits alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Condition>> got;
    for (const Rule& rule : rulesNamed(c.name)) got.push_back(rule.conditions);
    EXPECT_EQ(got, c.perRule);
  }
  std::vector<std::uint64_t> types;
  for (const Rule& rule : rulesNamed("Quillon: IPv6 neighbour discovery")) {
    ASSERT_EQ(rule.conditions.size(), 2u);
    // Protocol 58 is ICMPv6. Types 133 to 136 are router solicitation, router advertisement,
    // neighbour solicitation and neighbour advertisement, one rule for each.
    EXPECT_EQ(rule.conditions[0], (Condition{Field::ipProtocol, Match::equal, 58}));
    EXPECT_EQ(rule.conditions[1].field, Field::icmpType);
    types.push_back(rule.conditions[1].value);
  }
  // The four types appear twice, once for each IPv6 layer, in the same order.
  EXPECT_EQ(types, (std::vector<std::uint64_t>{133, 134, 135, 136, 133, 134, 135, 136}));
}

TEST_F(FilterGuardTest, AfterStartPermitsTheTunnelDeviceInEveryLayer) {
  enableWithTunnel();

  // One lookup serves all four permits.
  EXPECT_EQ(devices_->asked, std::vector<std::string>{"Quillon"});
  const auto permits = rulesNamed("Quillon: selected tunnel");
  ASSERT_EQ(permits.size(), 4u);
  const Layer layers[] = {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6, Layer::recvAcceptV6};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Even positions are connect layers, which name the interface of the next hop; odd ones are
    // receive layers, which name the interface of arrival. For i = 1, recvAcceptV4, the second
    // condition is on arrivalInterface.
    const Field path = i % 2 == 0 ? Field::nexthopInterface : Field::arrivalInterface;
    EXPECT_EQ(permits[i].layer, layers[i]);
    EXPECT_EQ(permits[i].weight, 100);
    EXPECT_EQ(permits[i].action, Action::permit);
    EXPECT_EQ(permits[i].sublayer, SublayerKey{1});
    EXPECT_EQ(permits[i].conditions,
              (std::vector<Condition>{{Field::localInterface, Match::equal, kTunnelIndex},
                                      {path, Match::equal, kTunnelIndex}}));
  }
  // The 24 base rules plus one permit in each of the four layers.
  EXPECT_EQ(state_->rules.size(), 28u);
}

TEST_F(FilterGuardTest, AfterStartWithoutSessionTouchesNothing) {
  EXPECT_TRUE(guard_->platformAfterStart().ok());
  EXPECT_TRUE(state_->calls.empty());
  EXPECT_TRUE(devices_->asked.empty());
}

// Enabling while a session is open must not reopen it: the base rules stay in force without a gap,
// and only the permits for the earlier tunnel device go.
TEST_F(FilterGuardTest, EnableAgainDeletesOnlyTheOldPermitsInOrder) {
  enableWithTunnel();
  const auto oldPermits = keysNamed("Quillon: selected tunnel");
  // Called on the spot, so the keys are a snapshot from before the second enable. Comparing keys
  // rather than names would also reveal base rules that were deleted and added again.
  const auto baseKeys = [&] {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, rule] : state_->rules)
      if (rule.name != "Quillon: selected tunnel") keys.push_back(key);
    return keys;
  }();
  // Marks the end of the record so far; callsFrom(mark) then returns only what the next step does.
  const std::size_t mark = state_->calls.size();

  ASSERT_TRUE(guard_->platformGuard(true).ok());

  std::vector<std::string> expected;
  for (auto key : oldPermits) expected.push_back("delete " + std::to_string(key));
  EXPECT_EQ(state_->callsFrom(mark), expected);
  EXPECT_EQ(state_->sessionsOpened, 1);
  std::vector<std::uint64_t> remaining;
  for (const auto& [key, rule] : state_->rules) remaining.push_back(key);
  EXPECT_EQ(remaining, baseKeys);

  // The permits come back only when the tunnel is reported as started again.
  ASSERT_TRUE(guard_->platformAfterStart().ok());
  EXPECT_EQ(keysNamed("Quillon: selected tunnel").size(), 4u);
  EXPECT_EQ(state_->rules.size(), 28u);
}

TEST_F(FilterGuardTest, DisableClosesTheSessionAndForgetsThePermits) {
  enableWithTunnel();
  ASSERT_TRUE(guard_->platformGuard(false).ok());
  EXPECT_EQ(state_->calls.back(), "close");
  EXPECT_FALSE(guard_->installed());
  EXPECT_TRUE(state_->rules.empty());

  // A later enable starts over with a fresh session and deletes nothing of the old one.
  const std::size_t mark = state_->calls.size();
  // If the guard still remembered the old permits here, it would try to delete keys that went away
  // with the closed session.
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  EXPECT_EQ(state_->callsFrom(mark).front(), "open Quillon kill switch");
  // rfind with position 0 can match only at the start, so a result of 0 means the call begins with
  // "delete".
  for (const auto& call : state_->callsFrom(mark)) EXPECT_NE(call.rfind("delete", 0), 0u) << call;
}

// Covers a guard that was never enabled, and a repeated disable.
TEST_F(FilterGuardTest, DisableWithoutSessionIsNoError) {
  EXPECT_TRUE(guard_->platformGuard(false).ok());
  EXPECT_TRUE(guard_->platformGuard(false).ok());
  EXPECT_TRUE(state_->calls.empty());
}

TEST_F(FilterGuardTest, FailedCloseIsReportedAndTheSessionForgotten) {
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  // The next call gets the index calls.size(), so this makes the very next call fail, which is the
  // close.
  state_->failAtCall = state_->calls.size();
  state_->failureText = "close failed";

  Status closed = guard_->platformGuard(false);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "close failed");
  EXPECT_FALSE(guard_->installed());
  // The session is forgotten in spite of the error, so a second disable finds nothing to close and
  // succeeds.
  EXPECT_TRUE(guard_->platformGuard(false).ok());
}

// Each step of an install failing in turn: the error it returns and that nothing stays.
TEST_F(FilterGuardTest, EveryInstallFailureLeavesNothingInstalled) {
  struct Case {
    // Index 0 is the open, 1 the sublayer, and 2 to 25 are the 24 rules. The connectV4 rules take
    // 2 to 5, which puts its block at 5; connectV6 takes 10 to 17, so 13 is its first neighbour
    // discovery rule.
    std::size_t failingCall;  // index into the calls of one install
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "open Quillon nftables guard: injected failure"},
      {1, "injected failure"},   // the sublayer
      {2, "injected failure"},   // the first rule
      {5, "injected failure"},   // the first block
      {13, "injected failure"},  // inside the IPv6 rules
      {25, "injected failure"},  // the last block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingCall);
    // A fresh state starts the call indexes at 0 again for each case. The guard has to be rebuilt
    // with it, because the old one still holds the previous state.
    state_ = std::make_shared<FakeFilterState>();
    auto devices = std::make_unique<FakeDevices>();
    devices->devices["Quillon"] = kTunnelIndex;
    guard_ = std::make_unique<FilterGuard>(std::make_unique<FakeFilter>(state_), std::move(devices), kMark);
    state_->failAtCall = c.failingCall;

    Status installed = guard_->platformGuard(true);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text(), c.text);
    // A failed open is the only call, as there is no session to close. Otherwise calls 0 to n are
    // followed by one close: for n = 5 that is six calls and the close, n + 2 = 7.
    EXPECT_EQ(state_->calls.size(), c.failingCall == 0 ? 1u : c.failingCall + 2);
    if (c.failingCall > 0) EXPECT_EQ(state_->calls.back(), "close");
    EXPECT_FALSE(state_->sessionOpen);
    EXPECT_TRUE(state_->rules.empty());
    EXPECT_FALSE(guard_->installed());
    // Nothing to remove, and nothing for a started tunnel to be permitted in.
    EXPECT_TRUE(guard_->platformAfterStart().ok());
    EXPECT_TRUE(guard_->platformGuard(false).ok());

    // The same guard must be able to install in full after a failure, so no trace of the failed
    // attempt may stay in it.
    state_->failAtCall.reset();
    EXPECT_TRUE(guard_->platformGuard(true).ok());
    EXPECT_EQ(state_->rules.size(), 24u);
  }
}

TEST_F(FilterGuardTest, FailedPermitDeletionKeepsTheGuardAndTheUndeletedPermits) {
  enableWithTunnel();
  const auto permits = keysNamed("Quillon: selected tunnel");
  // The first deletion would have the index calls.size(), so adding 1 hits the second.
  state_->failAtCall = state_->calls.size() + 1;  // the second deletion

  Status dropped = guard_->platformGuard(true);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text(), "injected failure");
  EXPECT_TRUE(guard_->installed());
  // One of the 28 rules was deleted before the failure.
  EXPECT_EQ(state_->rules.size(), 27u);

  // The retry deletes what is left, starting with the one that failed.
  state_->failAtCall.reset();
  // The permit already deleted must not be tried again: the fake answers an unknown key with an
  // error, and the retry would then fail as well.
  const std::size_t mark = state_->calls.size();
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  EXPECT_EQ(state_->callsFrom(mark),
            (std::vector<std::string>{"delete " + std::to_string(permits[1]),
                                      "delete " + std::to_string(permits[2]),
                                      "delete " + std::to_string(permits[3])}));
  EXPECT_EQ(state_->rules.size(), 24u);
}

// The lookup comes before any filter call, so when it fails the base rules stand as they were and
// traffic outside the tunnel stays blocked.
TEST_F(FilterGuardTest, MissingTunnelDeviceIsReported) {
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  const std::size_t mark = state_->calls.size();
  Status permitted = guard_->platformAfterStart();
  ASSERT_FALSE(permitted.ok());
  EXPECT_EQ(permitted.error().text(), "find Quillon adapter: No such device");
  EXPECT_TRUE(state_->callsFrom(mark).empty());
  EXPECT_TRUE(guard_->installed());
}

TEST_F(FilterGuardTest, FailedPermitRemovesThePermitsAddedSoFarAndKeepsTheBaseRules) {
  devices_->devices["Quillon"] = kTunnelIndex;
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  const std::size_t mark = state_->calls.size();
  // The calls from mark on are: two adds that succeed, the third that fails, and two deletions
  // that undo the first two, five in all.
  state_->failAtCall = mark + 2;  // the third permit

  Status permitted = guard_->platformAfterStart();
  ASSERT_FALSE(permitted.ok());
  EXPECT_EQ(permitted.error().text(), "permit Quillon adapter: injected failure");
  const auto calls = state_->callsFrom(mark);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].rfind("delete ", 0), 0u);
  EXPECT_EQ(calls[4].rfind("delete ", 0), 0u);
  EXPECT_TRUE(keysNamed("Quillon: selected tunnel").empty());
  // Back to the base rules alone. A partial set of permits would let the tunnel device through in
  // some layers and not in others.
  EXPECT_EQ(state_->rules.size(), 24u);
  EXPECT_TRUE(guard_->installed());

  // Nothing is left for the next cold start to delete.
  state_->failAtCall.reset();
  // Enabling over an open session deletes the permits the guard remembers. An empty record shows
  // that it forgot those it had undone.
  const std::size_t again = state_->calls.size();
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  EXPECT_TRUE(state_->callsFrom(again).empty());
}

// Callers on several threads are serialised by the guard's lock (TSan checks the fake's state).
TEST_F(FilterGuardTest, ConcurrentCallersAreSerialised) {
  devices_->devices["Quillon"] = kTunnelIndex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the thread runs. It also shifts the pattern
    // below, so the threads do not all disable at the same value of i; one call in three disables.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        (void)guard_->platformGuard((i + t) % 3 != 0);
        (void)guard_->platformAfterStart();
      }
    });
  }
  // The fake has no lock of its own, so its state may be read here only after all threads have
  // ended.
  for (auto& thread : threads) thread.join();
  // The threads can leave the guard on or off, with or without permits. Enabling brings either
  // case to the 24 base rules, and the start adds exactly four permits, so the count is the same
  // for each interleaving.
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  ASSERT_TRUE(guard_->platformAfterStart().ok());
  EXPECT_EQ(state_->rules.size(), 28u);
  ASSERT_TRUE(guard_->platformGuard(false).ok());
  EXPECT_TRUE(state_->rules.empty());
}

// The tunnel-address rules: a session of their own beside the kill switch's, kept whatever the
// kill switch does, in every layer a permit for loopback and the tunnel device by name ahead of
// the block of the tunnel's source addresses.
class TunnelAddressGuardTest : public FilterGuardTest {
 protected:
  // Replaces the base fixture's guard with one that has a second filter for the address rules, and
  // so devices_ no longer points to live devices. The new lookup is left empty because the address
  // rules name the device instead of using its index.
  TunnelAddressGuardTest() {
    auto addresses = tunnelAddresses("172.31.255.1", 30, "fdfe:dcba:9876::1", 126);
    // An ASSERT cannot be used in a constructor, since it returns from the function.
    EXPECT_TRUE(addresses.ok());
    guard_ = std::make_unique<FilterGuard>(std::make_unique<FakeFilter>(state_), std::make_unique<FakeDevices>(),
                                           kMark, std::make_unique<FakeFilter>(addressState_), *addresses);
  }
  // Separate from state_, so a call that reached the wrong filter would show up in the wrong
  // record.
  std::shared_ptr<FakeFilterState> addressState_ = std::make_shared<FakeFilterState>();
};

TEST_F(TunnelAddressGuardTest, InstallsOnceInASessionOfItsOwnAndOutlivesTheKillSwitch) {
  ASSERT_TRUE(guard_->protectTunnelAddresses().ok());
  ASSERT_TRUE(guard_->protectTunnelAddresses().ok());
  std::vector<std::string> expected = {"open Quillon tunnel addresses", "sublayer"};
  // Three rules in each of the four layers make the 12 rules counted below.
  for (int layer = 0; layer < 4; ++layer)
    for (const char* name : {"add Quillon: loopback", "add Quillon: tunnel device",
                             "add Quillon: tunnel address outside tunnel"})
      expected.push_back(name);
  EXPECT_EQ(addressState_->calls, expected) << "the second call only confirms";
  EXPECT_EQ(addressState_->sublayers,
            (std::vector<std::pair<std::string, std::uint16_t>>{{"Quillon tunnel addresses", 65535}}));
  EXPECT_TRUE(state_->calls.empty()) << "the kill switch's filter is not touched";

  // A full on and off of the kill switch closes its own session only.
  ASSERT_TRUE(guard_->platformGuard(true).ok());
  ASSERT_TRUE(guard_->platformGuard(false).ok());
  EXPECT_EQ(addressState_->rules.size(), 12u) << "the kill switch going leaves the address rules";
  EXPECT_TRUE(addressState_->sessionOpen);
}

TEST_F(TunnelAddressGuardTest, RuleConditionsPerLayer) {
  ASSERT_TRUE(guard_->protectTunnelAddresses().ok());
  // The length is given explicitly because the IPv6 address contains zero bytes, at the first of
  // which a string built from the bare literal would end.
  const std::string v4("\xac\x1f\xff\x01", 4);
  const std::string v6("\xfd\xfe\xdc\xba\x98\x76\0\0\0\0\0\0\0\0\0\x01", 16);
  // Both directions test the source of the traffic: when connecting that is the local address,
  // when receiving it is the remote one.
  struct Case {
    Layer layer;
    Condition block;
  } cases[] = {
      {Layer::connectV4, inPrefix(Field::localAddress, v4, 30)},
      {Layer::recvAcceptV4, inPrefix(Field::remoteAddress, v4, 30)},
      {Layer::connectV6, inPrefix(Field::localAddress, v6, 126)},
      {Layer::recvAcceptV6, inPrefix(Field::remoteAddress, v6, 126)},
  };
  // Keys rise in the order of adding, so within a layer the rules come out as loopback, tunnel
  // device, block.
  for (const auto& c : cases) {
    std::vector<Rule> inLayer;
    for (const auto& [key, rule] : addressState_->rules)
      if (rule.layer == c.layer) inLayer.push_back(rule);
    ASSERT_EQ(inLayer.size(), 3u);
    EXPECT_EQ(inLayer[0].conditions, (std::vector<Condition>{allFlags(kFlagLoopback)}));
    EXPECT_EQ(inLayer[0].weight, kPermitWeight);
    EXPECT_EQ(inLayer[1].conditions, (std::vector<Condition>{namedInterface("Quillon")}));
    EXPECT_EQ(inLayer[1].weight, kPermitWeight);
    EXPECT_EQ(inLayer[2].conditions, (std::vector<Condition>{c.block}));
    EXPECT_EQ(inLayer[2].action, Action::block);
    EXPECT_EQ(inLayer[2].weight, kBlockWeight);
  }
}

TEST_F(TunnelAddressGuardTest, AFailedInstallLeavesNothingAndIsTriedAgain) {
  // Calls 0 and 1 are the open and the sublayer and 2 to 4 fill the first layer, so this fails at
  // the start of the second. A complete layer then has to be undone too.
  addressState_->failAtCall = 5;  // the fourth rule
  Status first = guard_->protectTunnelAddresses();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "injected failure");
  EXPECT_FALSE(addressState_->sessionOpen);
  EXPECT_TRUE(addressState_->rules.empty());
  addressState_->failAtCall.reset();
  ASSERT_TRUE(guard_->protectTunnelAddresses().ok());
  EXPECT_EQ(addressState_->rules.size(), 12u);
}

// Each refusal changes one argument of the valid call: an address with three parts, a prefix
// longer than the 32 bits of IPv4, an IPv4 address in the IPv6 place, and a prefix of 0, which
// would cover every address.
TEST(TunnelAddresses, MalformedAddressesAreRefused) {
  EXPECT_TRUE(tunnelAddresses("172.31.255.1", 30, "fdfe:dcba:9876::1", 126).ok());
  EXPECT_FALSE(tunnelAddresses("172.31.255", 30, "fdfe:dcba:9876::1", 126).ok());
  EXPECT_FALSE(tunnelAddresses("172.31.255.1", 33, "fdfe:dcba:9876::1", 126).ok());
  EXPECT_FALSE(tunnelAddresses("172.31.255.1", 30, "172.31.255.1", 126).ok());
  EXPECT_FALSE(tunnelAddresses("172.31.255.1", 30, "fdfe:dcba:9876::1", 0).ok());
}

// Built without the second filter and the addresses. The missing protection has to be reported as
// an error, so that a caller cannot take it for done.
TEST(TunnelAddresses, WithoutAnAddressFilterTheGuardSaysSo) {
  FilterGuard guard(std::make_unique<FakeFilter>(std::make_shared<FakeFilterState>()),
                    std::make_unique<FakeDevices>(), kMark);
  Status protectedAddresses = guard.protectTunnelAddresses();
  ASSERT_FALSE(protectedAddresses.ok());
  EXPECT_EQ(protectedAddresses.error().text(), "tunnel address guard not available");
}

// DNS through a full tunnel's device: each service's permits to the named servers of the
// layer's family come before its block, which covers every other address through the device.
TEST(TunnelDnsRules, PermitsTheNamedServersOfTheLayersFamilyAndBlocksTheRest) {
  // The families are mixed on purpose: the IPv6 server in the middle must be left out of the IPv4
  // rules without disturbing the order of the other two.
  const std::vector<std::string> servers = {"10.13.0.1", "fd13::53", "10.13.0.2"};
  const std::string a1("\x0a\x0d\x00\x01", 4), a2("\x0a\x0d\x00\x02", 4);
  const std::string a6("\xfd\x13\0\0\0\0\0\0\0\0\0\0\0\0\0\x53", 16);
  struct Service {
    const char* name;
    // Protocol 17 is UDP and 6 is TCP; plain DNS uses port 53, and DNS over TLS and over QUIC use
    // 853.
    std::uint64_t protocol, port;
  } services[] = {{"DNS UDP", 17, 53}, {"DNS TCP", 6, 53}, {"DNS over TLS", 6, 853}, {"DNS over QUIC", 17, 853}};
  struct Case {
    Layer layer;
    std::vector<Condition> toServers;  // one per permit
  } cases[] = {
      {Layer::connectV4,
       {inPrefix(Field::remoteAddress, a1, 32), inPrefix(Field::remoteAddress, a2, 32)}},
      {Layer::connectV6, {inPrefix(Field::remoteAddress, a6, 128)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layer));
    auto rules = tunnelDnsRules(c.layer, kTunnelIndex, servers);
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    std::vector<GuardRule> expected;
    // Gives 4 * (2 + 1) = 12 rules for connectV4 and 4 * (1 + 1) = 8 for connectV6.
    for (const auto& service : services) {
      const std::vector<Condition> through = {equals(Field::nexthopInterface, kTunnelIndex),
                                              equals(Field::ipProtocol, service.protocol),
                                              equals(Field::remotePort, service.port)};
      for (const auto& server : c.toServers) {
        // A copy, so the server's condition reaches neither the next permit nor the block, which
        // has to match any address.
        auto conditions = through;
        conditions.push_back(server);
        expected.push_back({std::string(service.name) + " to the tunnel's DNS", conditions, Action::permit});
      }
      expected.push_back({std::string(service.name) + " elsewhere through the tunnel", through, Action::block});
    }
    // Stops the test on a different count, as the loop below indexes both lists by the same i.
    ASSERT_EQ(rules->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].label);
      EXPECT_EQ((*rules)[i].label, expected[i].label);
      EXPECT_EQ((*rules)[i].conditions, expected[i].conditions);
      EXPECT_EQ((*rules)[i].action, expected[i].action);
    }
    // Within the sublayer the permits must be consulted ahead of the block.
    EXPECT_EQ(filterRule(expected.front(), c.layer, {}).weight, kPermitWeight);
    // The list begins with a permit and ends with a block, so these two lines cover the weight for
    // both actions.
    EXPECT_EQ(filterRule(expected.back(), c.layer, {}).weight, kBlockWeight);
  }
}

TEST(TunnelDnsRules, AFamilyWithoutServersBlocksAllItsDnsThroughTheDevice) {
  auto rules = tunnelDnsRules(Layer::connectV6, kTunnelIndex, {"10.13.0.1"});
  ASSERT_TRUE(rules.ok());
  // One block for each of the four services, with no permit before it. An IPv4 server does nothing
  // for IPv6 lookups.
  ASSERT_EQ(rules->size(), 4u);
  for (const auto& rule : *rules) {
    EXPECT_EQ(rule.action, Action::block) << rule.label;
    // The condition on the device keeps these blocks from touching DNS that leaves through another
    // interface.
    EXPECT_EQ(rule.conditions.front(), equals(Field::nexthopInterface, kTunnelIndex)) << rule.label;
  }
}

TEST(TunnelDnsRules, NothingInTheReceiveLayersAndMalformedServersAreRefused) {
  for (Layer layer : {Layer::recvAcceptV4, Layer::recvAcceptV6}) {
    auto rules = tunnelDnsRules(layer, kTunnelIndex, {"10.13.0.1", "fd13::53"});
    ASSERT_TRUE(rules.ok());
    EXPECT_TRUE(rules->empty());
  }
  // The bad entry follows a valid one and is tried in each layer of kLayers, so it must be refused
  // even where it would produce no rule, rather than skipped as belonging to another family. An
  // address with a zone such as %eth0 counts as malformed too.
  for (const char* bad : {"10.13.0", "fd13::53%eth0", "", "dns.example"})
    for (Layer layer : kLayers) {
      auto rules = tunnelDnsRules(layer, kTunnelIndex, {"10.13.0.1", bad});
      ASSERT_FALSE(rules.ok()) << bad;
      EXPECT_EQ(rules.error().text(), "invalid DNS server address");
    }
}

}  // namespace
}  // namespace quillon::killswitch
