// The WireGuard session's logic on a service manager in memory: the status tables, what counts
// as our own service, and the start, stop and restore sequences with their failure paths (the
// configuration file is written to a directory of the test's own).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "fake_services.h"
#include "killswitch/guard_absent.h"
#include "support/require.h"
#include "support/run_coro.h"
#include "wireguard/service_names.h"
#include "wireguard/session.h"

namespace quillon::wireguard {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quillon::testing::runCoro;

// Drives the session's start, status, stop and restore calls against an in-memory service manager
// and a SessionPlatform whose callbacks read the fixture's fields. A test changes a field such as
// adapterUp_ or stageFails_, and the next call through the platform sees it. Waiting advances a
// simulated steady clock, so timeouts run without real delay, while the configuration file is
// written to a real directory. The free helpers run the coroutine calls to completion, so the test
// bodies read as plain sequences. The two tables at the top check adapterStatus and ownsWGService
// without a session.
const std::string kConfig =
    "[Interface]\nPrivateKey = YAmn6FE+jWVYvg91wcm7cgUYq+cl4jBSHgRXwH9oUdj=\nAddress = 10.77.0.2/32\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 203.0.113.40:51820\n";

TEST(AdapterStatus, StateAndReasonFromTheLatestHandshake) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    std::vector<PeerCounters> peers;
    bool physical;
    std::int64_t started;
    const char* state;
    const char* reason;
  };
  // A handshake counts while it is less than 180 s old and not from before the start. With started
  // at now - 10, one at now - 30 is young enough but predates the start, so the state is
  // "reconnecting"; with started 0 the same handshake gives "connected".
  const Case cases[] = {
      {"handshake a minute ago", {{10, 20, now - 60}}, true, now - 120, "connected", ""},
      {"four minutes ago", {{10, 20, now - 240}}, true, now - 600, "reconnecting", "vpn_unreachable"},
      {"179 s is fresh", {{0, 0, now - 179}}, true, now - 600, "connected", ""},
      {"180 s is not", {{0, 0, now - 180}}, true, now - 600, "reconnecting", "vpn_unreachable"},
      {"before this engine started it", {{0, 0, now - 30}}, true, now - 10, "reconnecting", "vpn_unreachable"},
      {"adopted: any fresh one", {{0, 0, now - 30}}, true, 0, "connected", ""},
      {"never", {{0, 0, 0}}, true, 0, "reconnecting", "vpn_unreachable"},
      {"newest of several peers", {{1, 2, 0}, {3, 4, now - 5}}, true, now - 60, "connected", ""},
      {"no physical interface", {{0, 0, now - 5}}, false, now - 60, "reconnecting", "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing physical interface outranks a fresh handshake: 5 s old, yet the reason is
    // "offline" and not "vpn_unreachable".
    Json s = adapterStatus(c.peers, c.physical, c.started, now);
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["reason"], c.reason);
  }
  // Counters are added over the peers, 1 + 30 received and 2 + 40 sent, even when no peer has had
  // a handshake.
  Json summed = adapterStatus({{1, 2, 0}, {30, 40, 0}}, true, 0, now);
  EXPECT_EQ(summed["rx_bytes"], 31u);
  EXPECT_EQ(summed["tx_bytes"], 42u);
}

TEST(OwnsWGService, OnlyOurOwnRecordExactly) {
  const std::string root = "/var/lib/quillon/WireGuardData";
  // Type and account keep the defaults of ServiceRecord, and the record must pass with them; the
  // last two cases below change just those.
  const ServiceRecord ours{kServiceName, kServiceDisplayName,
                           {root + "/Runtime/quillon-vpn", "--wireguard-service", root + "/Configurations/QuillonWG.conf"}};
  EXPECT_TRUE(ownsWGService(root, ours));
  struct Case {
    const char* name;
    std::function<void(ServiceRecord&)> edit;
  };
  const Case cases[] = {
      {"other program", [](ServiceRecord& r) { r.commandLine[0] = "/tmp/quillon-vpn"; }},
      {"letter case differs (paths are case-sensitive)",
       [&](ServiceRecord& r) { r.commandLine[0] = root + "/runtime/quillon-vpn"; }},
      {"other configuration", [&](ServiceRecord& r) { r.commandLine[2] = root + "/Configurations/other.conf"; }},
      {"other switch", [](ServiceRecord& r) { r.commandLine[1] = "--service"; }},
      {"a fourth part", [](ServiceRecord& r) { r.commandLine.push_back("--debug"); }},
      {"two parts", [](ServiceRecord& r) { r.commandLine.pop_back(); }},
      {"shared process", [](ServiceRecord& r) { r.type = "shared process"; }},
      {"another account", [](ServiceRecord& r) { r.account = "nobody"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy. With a shared record, the removal in "two parts" would only
    // take away the part that "a fourth part" had added.
    ServiceRecord r = ours;
    c.edit(r);
    EXPECT_FALSE(ownsWGService(root, r));
  }
}

// Fixture that owns the services, the clocks and the data directory. Sessions built from
// platform() reach back into it, so they must not outlive the test body.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE(quillon::testing::isRoot(), "root");
    char pattern[] = "/tmp/quillon-wg-session-XXXXXX";
    // On failure dir_ stays empty. TearDown runs even after a failed SetUp, and the empty path
    // tells it that there is nothing to remove.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = (dir_ / "WireGuardData").string();
    // The root callback in platform() just returns the path and creates nothing, so the tree has
    // to exist beforehand.
    fs::create_directories(fs::path(root_) / "Runtime");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  SessionPlatform platform() {
    // The members are initialized by position, so the callbacks must stay in the order in which
    // SessionPlatform declares them.
    return SessionPlatform{
        services_,
        [this]() -> Result<std::string> { return root_; },
        [this](const std::string& root) -> Result<std::string> {
          if (stageFails_) return Error("WireGuard driver verification failed");
          // Returns the path a staged program would have, without copying a file; real staging has
          // its own tests.
          return stagedProgramPath(root);
        },
        [this]() -> Result<std::vector<PeerCounters>> {
          if (!adapterUp_) return Error("adapter unavailable");
          return std::vector<PeerCounters>{{100, 200, handshake_}};
        },
        [] { return true; },
        [this] { return now_; },
        [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
          // This moves the same clock that the steady-time callback below returns. Without it a
          // loop waiting for a deadline would never reach it.
          steady_ += wait;
          co_return;
        },
        nullptr,
        [this] { return steady_; },
    };
  }

  // Spelled out by hand rather than taken from configurationPath, so that a change of the location
  // shows up as a failure.
  std::string configurationFile() const { return root_ + "/Configurations/QuillonWG.conf"; }

  fs::path dir_;
  std::string root_;
  FakeServices services_;
  killswitch::AbsentGuard guard_;
  bool stageFails_ = false, adapterUp_ = true;
  std::int64_t now_ = 1'800'000'000;
  // Initialized from now_, which must therefore be declared first: members are initialized in the
  // order of declaration. By default the handshake has age 0.
  std::int64_t handshake_ = now_;  // the peers' latest handshake
  // Starts at the clock's epoch, so time_since_epoch() is the total time waited.
  std::chrono::steady_clock::time_point steady_{};
};

Status start(WireGuard& wg, const std::string& text) {
  return runCoro<Status>([&](asio::io_context&) { return wg.startWireGuard(text, false); });
}
Status stop(WireGuard& wg) {
  return runCoro<Status>([&](asio::io_context&) { return wg.stopWireGuard(); });
}
// runCoro needs a default-constructible value.
asio::awaitable<std::optional<Result<Json>>> statusOf(WireGuard& wg) {
  Result<Json> s = co_await wg.wireGuardStatus();
  // Wraps the result in an optional that is always engaged, which the dereference in status()
  // relies on.
  co_return s;
}
Result<Json> status(WireGuard& wg) {
  return *runCoro<std::optional<Result<Json>>>([&](asio::io_context&) { return statusOf(wg); });
}

TEST_F(Session, StartRunStatusStop) {
  WireGuard wg(platform(), guard_);
  ASSERT_TRUE(start(wg, kConfig));
  // A reference into the fake's map, valid until the stop below erases the entry.
  const auto& record = services_.services.at(kServiceName).record;
  EXPECT_TRUE(ownsWGService(root_, record));
  EXPECT_EQ(record.displayName, "Quillon WireGuard");
  struct stat st {};
  ASSERT_EQ(::stat(configurationFile().c_str(), &st), 0);
  // The file holds the private key, so access is for the owner alone; the mask 07777 also shows
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto s = status(wg);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["state"], "connected");
  EXPECT_EQ((*s)["rx_bytes"], 100u);

  // The refused second start must leave the running session intact: the stop after it still
  // succeeds and cleans up.
  Status again = start(wg, kConfig);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "WireGuard is already running");

  ASSERT_TRUE(stop(wg));
  EXPECT_FALSE(services_.services.contains(kServiceName));
  EXPECT_FALSE(fs::exists(configurationFile()));
  EXPECT_EQ((*status(wg))["state"], "disconnected");
}

TEST_F(Session, StatusWhileStartingAndStopping) {
  WireGuard wg(platform(), guard_);
  ASSERT_TRUE(start(wg, kConfig));
  // Refers to the fake's own entry, so each case changes what the session finds at its next query.
  auto& entry = services_.services.at(kServiceName).status;
  struct Case {
    ServiceState state;
    int exitCode;
    bool adapter;
    Json expected;
  };
  // The adapter matters once the service runs: a running service without an adapter is still
  // "connecting". For a stopped one, "stopped" is true for exit code 0 and false for 1.
  const Case cases[] = {
      {ServiceState::startPending, 0, true, Json{{"state", "connecting"}}},
      {ServiceState::running, 0, false, Json{{"state", "connecting"}}},
      {ServiceState::stopPending, 0, true, Json{{"state", "disconnecting"}}},
      {ServiceState::stopped, 0, true, Json{{"state", "disconnected"}, {"stopped", true}}},
      {ServiceState::stopped, 1, true, Json{{"state", "disconnected"}, {"stopped", false}}},
  };
  for (const auto& c : cases) {
    entry.state = c.state;
    entry.exitCode = c.exitCode;
    adapterUp_ = c.adapter;
    auto s = status(wg);
    ASSERT_TRUE(s);
    // Compares the whole object, so an additional key would fail as well.
    EXPECT_EQ(*s, c.expected);
  }
}

TEST_F(Session, FailedStartsUndoTheirWork) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* failure;
    // True just for the foreign service: undoing a failed start must not delete a service that the
    // start did not create.
    bool serviceLeft;
  };
  const Case cases[] = {
      {"invalid text", [] {}, "invalid standard WireGuard configuration", false},
      {"foreign service of that name",
       [this] { services_.services[kServiceName] = {ServiceRecord{kServiceName, "x", {"/bin/true"}}, {}}; },
       "Quillon WireGuard service already exists", true},
      {"staging fails", [this] { stageFails_ = true; }, "WireGuard driver verification failed", false},
      {"create fails", [this] { services_.failCreate = true; }, "could not create WireGuard service", false},
      {"start fails", [this] { services_.failStart = true; }, "could not start WireGuard service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, which clears the services and failure switches left by the previous case.
    services_ = FakeServices{};
    stageFails_ = false;
    c.arrange();
    WireGuard wg(platform(), guard_);
    // The first case adds a PostUp line, which the parser refuses; the others use valid text so
    // that the failure comes from a later step.
    Status s = start(wg, std::string(c.name) == "invalid text" ? kConfig + "PostUp = true\n" : kConfig);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.failure);
    EXPECT_EQ(services_.services.contains(kServiceName), c.serviceLeft);
    EXPECT_FALSE(fs::exists(configurationFile()));
    EXPECT_EQ((*status(wg))["state"], "disconnected");
  }
}

TEST_F(Session, AServiceThatDoesNotStopKeepsTheSession) {
  WireGuard wg(platform(), guard_);
  ASSERT_TRUE(start(wg, kConfig));
  // Makes the service linger in stopPending after the stop request, so the session's wait runs
  // into its limit.
  services_.afterStop = ServiceState::stopPending;
  Status s = stop(wg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "WireGuard is still stopping");
  // 15 s of 100 ms waits, then the failure.
  EXPECT_GE(steady_.time_since_epoch(), std::chrono::seconds(15));
  EXPECT_TRUE(services_.services.contains(kServiceName));
  EXPECT_TRUE(fs::exists(configurationFile()));
  // The session is kept after the failure, so status still follows the service instead of
  // reporting "disconnected".
  EXPECT_EQ((*status(wg))["state"], "disconnecting");

  // Ends the pending state by hand. The same session can then be stopped again, and this time it
  // finishes the cleanup.
  services_.services.at(kServiceName).status = ServiceStatus{};
  EXPECT_TRUE(stop(wg));
  EXPECT_FALSE(services_.services.contains(kServiceName));
}

TEST_F(Session, RestoreAdoptsOnlyOurOwnService) {
  {
    WireGuard wg(platform(), guard_);
    EXPECT_TRUE(wg.restoreWireGuard());
    EXPECT_TRUE(wg.wireGuardPlatformAbsent());
    EXPECT_EQ((*status(wg))["state"], "disconnected");
  }
  ServiceRecord ours{kServiceName, kServiceDisplayName,
                     {stagedProgramPath(root_), kServiceSwitch, configurationPath(root_)}};
  services_.services[kServiceName] = {ours, ServiceStatus{ServiceState::running, 77, 0}};
  handshake_ = now_ - 5;
  {
    // A new object stands for a new engine start that finds the service already there.
    WireGuard wg(platform(), guard_);
    ASSERT_TRUE(wg.restoreWireGuard());
    EXPECT_FALSE(wg.wireGuardPlatformAbsent());
    // started is 0 for an adopted session: the handshake of 5 s ago counts.
    EXPECT_EQ((*status(wg))["state"], "connected");
  }
  // One differing part of the command line is enough: restore then fails with an error instead of
  // ignoring or adopting the service.
  services_.services[kServiceName].record.commandLine[0] = "/tmp/quillon-vpn";
  {
    WireGuard wg(platform(), guard_);
    Status s = wg.restoreWireGuard();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "WireGuard service ownership changed");
  }
}

}  // namespace
}  // namespace quillon::wireguard
