/*
 * Tests the controller that takes a tunnel's routes out of a route table and puts them back,
 * called with true to suspend and false to restore. It looks up the four /1 routes when it is
 * made, so the table has to be filled before that. It goes on working on the same table
 * afterwards, which lets a test switch on a failure between two calls. The last test makes the
 * same round trip through the kernel's table and needs root.
 */
#include "tunnel/route_fallback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "support/require.h"

using namespace quillon;
namespace ip = boost::asio::ip;

namespace {

// Routes kept in memory; each operation can be made to fail.
class FakeRouteTable final : public net::RouteTable {
 public:
  Result<std::optional<net::Route>> find(int ifindex, const ip::address& destination, unsigned length) override {
    if (failFind) return Error("netlink down");
    for (auto& r : routes)
      if (r.ifindex == ifindex && r.destination == destination && r.length == length) return std::optional(r);
    // An absent route is a successful answer with an empty optional, which callers must tell apart
    // from a failed read.
    return std::optional<net::Route>();
  }
  Status remove(const net::Route& route) override {
    // Counts down the removals that still succeed: with 1 the first works and the second fails.
    // The failure leaves the counter at -1, so later removals work again, and the initial -1 does
    // not fail in these tests.
    if (failRemoveAfter-- == 0) return Error("busy");
    // Compares the whole route, not just the three values find() looks at, so a route with another
    // metric stays. Removing an absent route succeeds.
    std::erase(routes, route);
    return okStatus();
  }
  Status add(const net::Route& route) override {
    if (failAdd) return Error("no room");
    routes.push_back(route);
    return okStatus();
  }

  std::vector<net::Route> routes;
  bool failFind = false;
  int failRemoveAfter = -1;
  bool failAdd = false;
};

FakeRouteTable tunnelRoutes(int ifindex, std::uint32_t metric) {
  FakeRouteTable table;
  // Two /1 routes cover a whole address family and, being more specific than a /0 default route,
  // win over it without replacing it.
  for (const char* half : {"0.0.0.0", "128.0.0.0", "::", "8000::"})
    table.routes.push_back(net::Route{ip::make_address(half), 1, ifindex, metric, 4, 253, 1});
  return table;
}

}  // namespace

TEST(RouteFallback, SuspendRemovesTheFourHalvesAndRestorePutsThemBackAsTheyWere) {
  FakeRouteTable table = tunnelRoutes(7, 5);
  auto original = table.routes;
  table.routes.push_back(net::Route{ip::make_address("0.0.0.0"), 0, 2, 100, 4, 0, 1});  // the physical default
  auto fallback = tunnel::platformFallbackController(table, 7);
  ASSERT_TRUE(fallback);

  ASSERT_TRUE((*fallback)(true));
  ASSERT_EQ(table.routes.size(), 1u);
  EXPECT_EQ(table.routes[0].ifindex, 2);
  ASSERT_TRUE((*fallback)(true));  // already suspended: nothing more to do

  ASSERT_TRUE((*fallback)(false));
  // Restored routes are appended behind the physical default, which stayed at index 0. Comparing
  // the rest with the original list checks every field and the order as well.
  std::vector<net::Route> back(table.routes.begin() + 1, table.routes.end());
  EXPECT_EQ(back, original);
  ASSERT_TRUE((*fallback)(false));  // nothing suspended: nothing changes
  EXPECT_EQ(table.routes.size(), 5u);
}

TEST(RouteFallback, FailuresCarryTheirStep) {
  struct Case {
    const char* name;
    std::function<void(FakeRouteTable&)> breakIt;
    bool suspend;
    const char* error;
  };
  std::vector<Case> cases = {
      {"remove fails", [](FakeRouteTable& t) { t.failRemoveAfter = 1; }, true, "suspend owned VPN route: busy"},
      {"read fails", [](FakeRouteTable& t) { t.failFind = true; }, false, "inspect owned VPN route: netlink down"},
      {"add fails", [](FakeRouteTable& t) { t.failAdd = true; }, false, "restore owned VPN route: no room"},
      {"someone else's route", [](FakeRouteTable& t) {
         // Same destination, length and interface as a suspended route but metric 99 instead of 5,
         // so the restore finds its place taken by a route it did not save.
         t.routes.push_back(net::Route{ip::make_address("0.0.0.0"), 1, 7, 99, 4, 253, 1});
       }, false, "owned VPN route changed"},
  };
  for (const auto& c : cases) {
    FakeRouteTable table = tunnelRoutes(7, 5);
    auto fallback = tunnel::platformFallbackController(table, 7);
    ASSERT_TRUE(fallback);
    // The restore cases need a suspend that worked first, so the table is broken only after this.
    if (!c.suspend) ASSERT_TRUE((*fallback)(true));
    c.breakIt(table);
    Status result = (*fallback)(c.suspend);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
}

TEST(RouteFallback, PartialSuspendIsFinishedByTheNextCall) {
  FakeRouteTable table = tunnelRoutes(7, 5);
  auto fallback = tunnel::platformFallbackController(table, 7);
  ASSERT_TRUE(fallback);
  // Two removals succeed and the third fails, leaving two of the four routes. The next suspend
  // removes just those, yet the restore has to bring back all four.
  table.failRemoveAfter = 2;
  ASSERT_FALSE((*fallback)(true));
  EXPECT_EQ(table.routes.size(), 2u);
  ASSERT_TRUE((*fallback)(true));
  EXPECT_TRUE(table.routes.empty());
  ASSERT_TRUE((*fallback)(false));
  EXPECT_EQ(table.routes.size(), 4u);
}

TEST(RouteFallback, MissingRouteAtStartIsAFailure) {
  FakeRouteTable table = tunnelRoutes(7, 5);
  // Drops 8000::, the last half added, which is the one the error must name.
  table.routes.pop_back();
  auto fallback = tunnel::platformFallbackController(table, 7);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().text(), "read owned fallback route: route 8000::/1 not found");
}

// The kernel's own table, in a network namespace of the test's own with a TUN device.
TEST(RouteFallbackKernel, RoutesLeaveAndComeBackWithTheirMetric) {
  QUILLON_REQUIRE_ROOT("a network namespace and a TUN device of the test's own");
  std::string ns = "qrf" + std::to_string(::getpid());
  auto sh = [&](const std::string& cmd) { return std::system(("ip -n " + ns + " " + cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(std::system(("ip netns add " + ns).c_str()), 0);
  // Declared right after the namespace exists, so a failed ASSERT further down, which returns from
  // the test, still deletes it.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } cleanup{ns};
  ASSERT_EQ(sh("tuntap add dev Quillon mode tun"), 0);
  ASSERT_EQ(sh("link set Quillon up"), 0);
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"})
    ASSERT_EQ(sh(std::string("route add ") + half + " dev Quillon metric 7"), 0) << half;

  int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
  ::close(target);

  // Interface names are looked up in the calling thread's namespace, so this has to follow setns.
  int index = static_cast<int>(::if_nametoindex("Quillon"));
  auto& table = net::systemRouteTable();
  auto fallback = tunnel::platformFallbackController(table, index);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_TRUE((*fallback)(true));
  for (const char* half : {"0.0.0.0", "::"}) {
    auto found = table.find(index, ip::make_address(half), 1);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << half;
  }
  EXPECT_TRUE((*fallback)(false));
  for (const char* half : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
    auto found = table.find(index, ip::make_address(half), 1);
    ASSERT_TRUE(found && *found) << half;
    EXPECT_EQ((*found)->metric, 7u) << half;
  }
  ::setns(home, CLONE_NEWNET);
  ::close(home);
}
