// Rules pick outbounds by inbound tag, port and network; destinations parse from text.
#include <gtest/gtest.h>

#include "core/config/document.h"
#include "core/destination.h"
#include "core/routing/router.h"

namespace quillon::core {
namespace {

// Takes just the rules array and wraps it in a whole document, so the rules go through the real
// config loader. A document that fails to load is reported and leaves a router without rules, so
// the test goes on to its own checks.
Router routerOf(const char* rulesJson) {
  std::string doc = std::string(R"({"routing":{"rules":)") + rulesJson + "}}";
  auto c = loadConfig(doc);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return Router(c ? c->rules : std::vector<RoutingRule>{});
}

// The address is fixed, so only the inbound tag, network and port can decide a route.
Context ctx(const char* inbound, Network n, std::uint16_t port) { return Context{inbound, {n, "192.0.2.1", port}, nullptr}; }

TEST(Router, TunnelRulesSendDnsToTheResolverAndTheRestToTheProxy) {
  // The first matching rule wins: port 53 from "tun" fits both rules and must get "dns". All
  // conditions of a rule have to hold, so port 53 from "other" falls through to "proxy".
  auto r = routerOf(R"([{"type":"field","inboundTag":["tun"],"port":"53","outboundTag":"dns"},
                        {"type":"field","network":"tcp,udp","outboundTag":"proxy"}])");
  struct Case {
    const char* inbound;
    Network network;
    std::uint16_t port;
    const char* tag;
  };
  const Case cases[] = {
      {"tun", Network::udp, 53, "dns"},   {"tun", Network::tcp, 53, "dns"},   {"tun", Network::udp, 54, "proxy"},
      {"other", Network::udp, 53, "proxy"}, {"", Network::tcp, 443, "proxy"},
  };
  for (const auto& c : cases) {
    auto tag = r.route(ctx(c.inbound, c.network, c.port));
    ASSERT_TRUE(tag) << c.inbound << " " << c.port;
    EXPECT_EQ(*tag, c.tag) << c.inbound << " " << c.port;
  }
}

TEST(Router, UnmatchedConnectionsGetNoTagAndRangesMatchInclusively) {
  // Ports may be a number or a string of ranges and single values, and networks a string or a
  // list. The "-" below stands for no tag: UDP 2001 lies just past the range, while TCP 1500 fits
  // the ports but not the network.
  auto r = routerOf(R"([{"port":"1000-2000,8080","network":"udp","outboundTag":"u"},
                        {"port":443,"network":["tcp"],"outboundTag":"t"}])");
  EXPECT_EQ(r.route(ctx("", Network::udp, 1000)).value_or("-"), "u");
  EXPECT_EQ(r.route(ctx("", Network::udp, 2000)).value_or("-"), "u");
  EXPECT_EQ(r.route(ctx("", Network::udp, 8080)).value_or("-"), "u");
  EXPECT_EQ(r.route(ctx("", Network::udp, 2001)).value_or("-"), "-");
  EXPECT_EQ(r.route(ctx("", Network::tcp, 1500)).value_or("-"), "-");
  EXPECT_EQ(r.route(ctx("", Network::tcp, 443)).value_or("-"), "t");
  EXPECT_EQ(r.route(ctx("", Network::udp, 443)).value_or("-"), "-");
}

TEST(Destination, ParsesTcpAndUdpTargets) {
  struct Case {
    const char* text;
    Network network;
    const char* host;
    std::uint16_t port;
  };
  const Case good[] = {
      {"tcp:example.com:443", Network::tcp, "example.com", 443},
      {"udp:10.0.0.1:53", Network::udp, "10.0.0.1", 53},
      {"tcp:[2001:db8::1]:8443", Network::tcp, "2001:db8::1", 8443},
  };
  for (const auto& c : good) {
    auto d = parseDestination(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->network, c.network);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    // The host is stored without its brackets, so text() has to put them back around an IPv6
    // address to give the input again.
    EXPECT_EQ(d->text(), c.text);
  }
  // Ports 0 and 65536 lie just outside the accepted 1 to 65535. An IPv6 address needs brackets,
  // since its own colons would blur where the port starts, and brackets around a name are refused.
  for (const char* bad : {"example.com:443", "tcp:example.com", "tcp::443", "tcp:host:0", "tcp:host:65536",
                          "tcp:2001:db8::1:80", "tcp:[2001:db8::1]80", "tcp:[example.com]:80", "tcp:a b:80",
                          "tcp:host:80x"}) {
    EXPECT_FALSE(parseDestination(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillon::core
