/*
 * Checks where the latency resolver gets its DNS servers: from the text of resolv.conf, from
 * systemd-resolved's link state, and from the physical interfaces. The two parsers are given plain
 * strings. The interface test joins a fake table and fake servers in a LatencyPlatform, and the
 * merged list shows order and filtering.
 */
#include <gtest/gtest.h>

#include "latency/dns_servers.h"
#include "latency/latency_resolver.h"

namespace quillon::latency {
namespace {

namespace ip = boost::asio::ip;

std::vector<std::string> texts(const std::vector<ip::address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

// An entry that is no address is skipped without losing the ones around it, and several spaces may
// precede the address.
TEST(DnsServers, ResolvConfNameserverLines) {
  EXPECT_EQ(texts(resolvConfServers("# comment\nsearch lab\nnameserver 203.0.113.2\n"
                                    "nameserver   2001:db8::53\nnameserver bogus\noptions ndots:1\n")),
            (std::vector<std::string>{"203.0.113.2", "2001:db8::53"}));
  EXPECT_TRUE(resolvConfServers("").empty());
}

// The scope and the server name after an address are cut off: 2001:db8::1%3#dns.example gives
// 2001:db8::1.
TEST(DnsServers, ResolvedLinkState) {
  EXPECT_EQ(texts(resolvedLinkServers("ADMIN_STATE=yes\nSERVERS=192.0.2.53 2001:db8::1%3#dns.example\n")),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::1"}));
}

class FakeTable final : public InterfaceTable {
 public:
  bool withV6 = false;
  // IPv4 leaves by interface 3 and IPv6 by 4, so each family leads to its own server list.
  Result<std::vector<DefaultRoute>> defaultRoutes(Family family) override {
    if (family == Family::v6 && !withV6) return std::vector<DefaultRoute>{};
    return std::vector<DefaultRoute>{{family == Family::v4 ? 3 : 4, 0}};
  }
  Result<std::vector<LinkRow>> links() override {
    LinkRow a{3, "eth0", true, false, "veth", false};
    LinkRow b{4, "eth1", true, false, "veth", false};
    return std::vector<LinkRow>{a, b};
  }
};

class FakeServers final : public DnsServerSource {
 public:
  std::vector<ip::address> servers(const InterfaceRow& iface) override {
    // Repeats one address and mixes in loopback and unspecified ones, which must not reach the
    // result.
    if (iface.index == 3)
      return {ip::make_address("127.0.0.53"), ip::make_address("203.0.113.2"), ip::make_address("0.0.0.0"),
              ip::make_address("203.0.113.2")};
    return {ip::make_address("203.0.113.2"), ip::make_address("2001:db8::53"), ip::make_address("::1")};
  }
};

TEST(DnsServers, PhysicalInterfacesInFamilyOrderWithoutDuplicatesOrLoopback) {
  FakeTable table;
  FakeServers servers;
  LatencyPlatform platform{table, servers};
  EXPECT_EQ(texts(latencyDNSServers(platform)), (std::vector<std::string>{"203.0.113.2"}));
  table.withV6 = true;
  EXPECT_EQ(texts(latencyDNSServers(platform)), (std::vector<std::string>{"203.0.113.2", "2001:db8::53"}));
}

}  // namespace
}  // namespace quillon::latency
