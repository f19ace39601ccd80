/*
 * Checks which interface a direct measurement would leave by, using a fake routing table in place
 * of the kernel's. Each test fills in default routes and links, asks latencyInterface for one
 * family, and expects either the index of a physical link or one fixed error.
 */
#include <gtest/gtest.h>

#include "latency/physical_interface.h"

namespace quillon::latency {
namespace {

class FakeTable final : public InterfaceTable {
 public:
  std::vector<DefaultRoute> v4, v6;
  std::vector<LinkRow> rows;
  // Makes only the route query fail; links still answers.
  bool fail = false;
  Result<std::vector<DefaultRoute>> defaultRoutes(Family family) override {
    if (fail) return Error("netlink down");
    return family == Family::v4 ? v4 : v6;
  }
  Result<std::vector<LinkRow>> links() override { return rows; }
};

// Gives a link that would be chosen: up and of kind veth. Each case then changes the one property
// it is about.
LinkRow link(int index, std::string name, std::string kind = "veth") {
  LinkRow row;
  row.index = index;
  row.name = std::move(name);
  row.up = true;
  row.kind = std::move(kind);
  return row;
}

struct Case {
  const char* what;
  std::vector<DefaultRoute> routes;
  std::vector<LinkRow> links;
  int expected;  // 0: none
};

TEST(LatencyInterface, PicksTheCheapestPhysicalDefaultRoute) {
  LinkRow down = link(2, "eth1");
  down.up = false;
  LinkRow loop = link(1, "lo", "");
  loop.loopback = true;
  // Has no kind, so the virtualTunnel flag is all that rules it out.
  LinkRow rawTun = link(7, "tun9", "");
  rawTun.virtualTunnel = true;
  // A route is written as interface index, then metric. Rejected links mostly stand alone, so a
  // wrong choice can't hide behind a better route. In the case of our tunnel by name the tunnel
  // has metric 0 against 600, so going by metric alone would pick 5 and not 3. On equal metrics
  // the route listed first wins, even with the higher index.
  const std::vector<Case> cases = {
      {"one veth", {{3, 0}}, {link(3, "eth0")}, 3},
      {"lower metric wins", {{3, 100}, {4, 50}}, {link(3, "eth0"), link(4, "wlan0", "")}, 4},
      {"tie: first found", {{4, 10}, {3, 10}}, {link(3, "eth0"), link(4, "wlan0", "")}, 4},
      {"our tunnel by name", {{5, 0}, {3, 600}}, {link(5, "Quillon", ""), link(3, "eth0")}, 3},
      {"tun kind", {{5, 0}}, {link(5, "tun0", "tun")}, 0},
      {"wireguard kind", {{6, 0}}, {link(6, "wg0", "wireguard")}, 0},
      {"layer-3 tunnel without kind", {{7, 0}}, {rawTun}, 0},
      {"our WireGuard by name", {{6, 0}}, {link(6, "QuillonWG", "")}, 0},
      {"interface down", {{2, 0}}, {down}, 0},
      {"loopback", {{1, 0}}, {loop}, 0},
      {"route to an unknown index", {{9, 0}}, {link(3, "eth0")}, 0},
      {"no default route", {}, {link(3, "eth0")}, 0},
  };
  for (const auto& c : cases) {
    FakeTable table;
    table.v4 = c.routes;
    table.rows = c.links;
    auto chosen = latencyInterface(table, Family::v4);
    // 0 stands for none, as real interface indexes start at 1.
    if (c.expected == 0) {
      ASSERT_FALSE(chosen) << c.what;
      EXPECT_EQ(chosen.error().text(), "physical latency unavailable") << c.what;
    } else {
      ASSERT_TRUE(chosen) << c.what;
      EXPECT_EQ(chosen->index, c.expected) << c.what;
    }
  }
}

TEST(LatencyInterface, FamiliesAreSeparate) {
  FakeTable table;
  table.v6 = {{3, 0}};
  table.rows = {link(3, "eth0")};
  // The link is usable, but the default route is IPv6 only, and IPv4 must not borrow it.
  EXPECT_FALSE(latencyInterface(table, Family::v4));
  auto v6 = latencyInterface(table, Family::v6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->name, "eth0");
}

// The table's own error text is not passed on: callers see the same message as when no interface
// fits.
TEST(LatencyInterface, ATableFailureIsUnavailable) {
  FakeTable table;
  table.fail = true;
  auto chosen = latencyInterface(table, Family::v4);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "physical latency unavailable");
}

}  // namespace
}  // namespace quillon::latency
