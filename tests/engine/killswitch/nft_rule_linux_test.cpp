// How rules of our layer read as nftables expressions, checked on libnftnl's own rendering of
// the built rule (no kernel involved): which hook-side field each condition looks at, byte
// order, the layer test every rule starts with (the family alone: every packet is judged, not
// only new flows), and the conditions that are refused.

#include "killswitch/nft_rule_linux.h"

#include "killswitch/guard_rules.h"

#include <libnftnl/rule.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quillon::killswitch {
namespace {

// Lets the unique_ptr in build release the rule on return, whether building succeeded or was
// refused.
struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};

// What one build gives back: the refusal tests read the status, the others check that first and
// then compare the lines.
struct Built {
  Status status;
  std::vector<std::string> lines;  // one per expression, as libnftnl renders them
};

// Builds a fresh rule and has libnftnl print it as text, then cuts the text into expressions.
// Rendering runs even when building was refused, so lines mean something only after the status has
// been checked.
Built build(const Rule& rule) {
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  // The rule has to be filled before it is printed below; lines starts empty and is collected from
  // that text.
  Built built{buildNftRule(r.get(), rule), {}};
  // Room for one rendered rule. Longer text would be cut here and show up as a mismatch in the
  // tests that compare lines.
  char text[4096];
  nftnl_rule_snprintf(text, sizeof text, r.get(), NFTNL_OUTPUT_DEFAULT, 0);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Keeps the text from the opening bracket on, so indentation is dropped, and skips lines
    // without a bracket, which are not expressions.
    const auto open = line.find("[ ");
    if (open != std::string::npos) built.lines.push_back(line.substr(open));
  }
  return built;
}

// Fills in the fields these tests don't vary, so a case states just its layer, conditions and, for
// a block, the action.
Rule rule(Layer layer, std::vector<Condition> conditions, Action action = Action::permit) {
  return Rule{"Quillon: test", layer, SublayerKey{1}, 100, std::move(conditions), action};
}

// The two expressions expected ahead of the conditions. The family is given as libnftnl prints it:
// 0x00000002 for IPv4 and 0x0000000a, that is 10, for IPv6.
std::vector<std::string> layerTest(const char* family) {
  return {std::string("[ meta load nfproto => reg 1 ]"), std::string("[ cmp eq reg 1 ") + family + " ]"};
}

// Runs the same kinds of condition through connect and recvAccept layers. Local and remote swap
// places between them: the local end is the source of a sent packet and the destination of a
// received one.
TEST(NftRuleTest, ConditionsLookAtTheRightSideOfEachHook) {
  // The ports and the ICMP type sit in the transport header, whose layout depends on the protocol,
  // so those cases put one of these conditions first.
  const auto udp = equals(Field::ipProtocol, 17);
  const auto icmpv6 = equals(Field::ipProtocol, 58);
  struct Case {
    const char* what;
    Rule rule;
    std::vector<std::string> conditionLines;  // between the layer test and the verdict
  };
  const std::vector<Case> cases = {
      {"engine mark, outgoing", rule(Layer::connectV4, {equals(Field::socketMark, 0x51564e)}),
       {"[ meta load mark => reg 1 ]", "[ cmp eq reg 1 0x0051564e ]"}},
      {"engine mark, incoming", rule(Layer::recvAcceptV6, {equals(Field::socketMark, 0x51564e)}),
       {"[ socket load mark => reg 1 ]", "[ cmp eq reg 1 0x0051564e ]"}},
      {"loopback, outgoing", rule(Layer::connectV6, {allFlags(kFlagLoopback)}),
       {"[ meta load oiftype => reg 1 ]", "[ cmp eq reg 1 0x00000304 ]"}},
      {"loopback, incoming", rule(Layer::recvAcceptV4, {allFlags(kFlagLoopback)}),
       {"[ meta load iiftype => reg 1 ]", "[ cmp eq reg 1 0x00000304 ]"}},
      {"ports, outgoing: local is the source",
       rule(Layer::connectV4, {udp, equals(Field::localPort, 68), equals(Field::remotePort, 67)}),
       {"[ meta load l4proto => reg 1 ]", "[ cmp eq reg 1 0x00000011 ]",
        "[ payload load 2b @ transport header + 0 => reg 1 ]", "[ cmp eq reg 1 0x00004400 ]",
        "[ payload load 2b @ transport header + 2 => reg 1 ]", "[ cmp eq reg 1 0x00004300 ]"}},
      {"ports, incoming: local is the destination",
       rule(Layer::recvAcceptV6, {udp, equals(Field::localPort, 546), equals(Field::remotePort, 547)}),
       {"[ meta load l4proto => reg 1 ]", "[ cmp eq reg 1 0x00000011 ]",
        "[ payload load 2b @ transport header + 2 => reg 1 ]", "[ cmp eq reg 1 0x00002202 ]",
        "[ payload load 2b @ transport header + 0 => reg 1 ]", "[ cmp eq reg 1 0x00002302 ]"}},
      {"ICMPv6 type", rule(Layer::connectV6, {icmpv6, equals(Field::icmpType, 135)}),
       {"[ meta load l4proto => reg 1 ]", "[ cmp eq reg 1 0x0000003a ]",
        "[ payload load 1b @ transport header + 0 => reg 1 ]", "[ cmp eq reg 1 0x00000087 ]"}},
      {"tunnel device, outgoing",
       rule(Layer::connectV4, {equals(Field::localInterface, 9), equals(Field::nexthopInterface, 9)}),
       {"[ meta load oif => reg 1 ]", "[ cmp eq reg 1 0x00000009 ]", "[ meta load oif => reg 1 ]",
        "[ cmp eq reg 1 0x00000009 ]"}},
      {"tunnel device, incoming",
       rule(Layer::recvAcceptV6, {equals(Field::localInterface, 9), equals(Field::arrivalInterface, 9)}),
       {"[ meta load iif => reg 1 ]", "[ cmp eq reg 1 0x00000009 ]", "[ meta load iif => reg 1 ]",
        "[ cmp eq reg 1 0x00000009 ]"}},
      {"device by name, outgoing: zero-padded to the kernel's size", rule(Layer::connectV4, {namedInterface("Quillon")}),
       {"[ meta load oifname => reg 1 ]", "[ cmp eq reg 1 0x6c697551 0x006e6f6c 0x00000000 0x00000000 ]"}},
      {"device by name, incoming", rule(Layer::recvAcceptV6, {namedInterface("Quillon")}),
       {"[ meta load iifname => reg 1 ]", "[ cmp eq reg 1 0x6c697551 0x006e6f6c 0x00000000 0x00000000 ]"}},
      {"IPv4 source prefix of a sent packet",
       rule(Layer::connectV4, {inPrefix(Field::localAddress, std::string("\xac\x1f\xff\x01", 4), 30)}),
       {"[ payload load 4b @ network header + 12 => reg 1 ]",
        "[ bitwise reg 1 = ( reg 1 & 0xfcffffff ) ^ 0x00000000 ]", "[ cmp eq reg 1 0x00ff1fac ]"}},
      {"IPv4 source of a received packet is its remote address",
       rule(Layer::recvAcceptV4, {inPrefix(Field::remoteAddress, std::string("\xac\x1f\xff\x01", 4), 32)}),
       {"[ payload load 4b @ network header + 12 => reg 1 ]", "[ cmp eq reg 1 0x01ff1fac ]"}},
      {"IPv4 destination of a sent packet", rule(Layer::connectV4, {inPrefix(Field::remoteAddress, std::string("\x0a\0\0\0", 4), 8)}),
       {"[ payload load 4b @ network header + 16 => reg 1 ]",
        "[ bitwise reg 1 = ( reg 1 & 0x000000ff ) ^ 0x00000000 ]", "[ cmp eq reg 1 0x0000000a ]"}},
      {"IPv6 source prefix of a sent packet",
       rule(Layer::connectV6, {inPrefix(Field::localAddress, std::string("\xfd\xfe\xdc\xba\x98\x76\0\0\0\0\0\0\0\0\0\x01", 16), 126)}),
       {"[ payload load 16b @ network header + 8 => reg 1 ]",
        "[ bitwise reg 1 = ( reg 1 & 0xffffffff 0xffffffff 0xffffffff 0xfcffffff ) ^ 0x00000000 0x00000000 0x00000000 0x00000000 ]",
        "[ cmp eq reg 1 0xbadcfefd 0x00007698 0x00000000 0x00000000 ]"}},
      {"IPv6 destination of a received packet is its local address",
       rule(Layer::recvAcceptV6, {inPrefix(Field::localAddress, std::string(16, '\0'), 1)}),
       {"[ payload load 16b @ network header + 24 => reg 1 ]",
        "[ bitwise reg 1 = ( reg 1 & 0x00000080 0x00000000 0x00000000 0x00000000 ) ^ 0x00000000 0x00000000 0x00000000 0x00000000 ]",
        "[ cmp eq reg 1 0x00000000 0x00000000 0x00000000 0x00000000 ]"}},
  };
  // Each case is built on its own; the trace names the one that failed, as the assertions are
  // shared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built built = build(c.rule);
    // Checked first, so a refused rule reports its error text and not a puzzling difference
    // between lines.
    ASSERT_TRUE(built.status.ok()) << built.status.error().text();
    // The family follows from the case's layer, which is why the table leaves it out.
    std::vector<std::string> expected = layerTest(isV6(c.rule.layer) ? "0x0000000a" : "0x00000002");
    // Order matters here: the layer test, then the conditions in the order the rule gives them,
    // then the verdict.
    expected.insert(expected.end(), c.conditionLines.begin(), c.conditionLines.end());
    // Every rule in this table leaves the action at its default, permit, which is rendered as
    // accept.
    expected.push_back("[ immediate reg 0 accept ]");
    // Comparing the whole list also catches an extra expression, such as a needless mask or a test
    // on connection state.
    EXPECT_EQ(built.lines, expected);
  }
}

// The tunnel's DNS rules as the kernel gets them: the device the packet leaves by, the
// protocol, the destination port and, for a permit, the whole destination address.
TEST(NftRuleTest, TunnelDnsRulesMatchTheDeviceTheServiceAndTheServer) {
  // Describes one rule picked by its place in what tunnelDnsRules returns, so reordering that
  // function's rules means changing the indexes here.
  struct Case {
    const char* what;
    Layer layer;
    std::size_t index;  // in the layer's rules
    std::vector<std::string> conditionLines;
    const char* verdict;
  };
  // The tests for UDP 53 leaving by device 9. Port 53 is the bytes 00 35, hence 0x00003500. As it
  // stands the list is the full condition of the drop; the permit adds an address to it.
  const std::vector<std::string> udp53 = {
      "[ meta load oif => reg 1 ]", "[ cmp eq reg 1 0x00000009 ]", "[ meta load l4proto => reg 1 ]",
      "[ cmp eq reg 1 0x00000011 ]", "[ payload load 2b @ transport header + 2 => reg 1 ]", "[ cmp eq reg 1 0x00003500 ]"};
  // The same for TCP, protocol 6, and port 853: 0x0355 is the bytes 03 55, hence 0x00005503.
  const std::vector<std::string> tcp853 = {
      "[ meta load oif => reg 1 ]", "[ cmp eq reg 1 0x00000009 ]", "[ meta load l4proto => reg 1 ]",
      "[ cmp eq reg 1 0x00000006 ]", "[ payload load 2b @ transport header + 2 => reg 1 ]", "[ cmp eq reg 1 0x00005503 ]"};
  // Takes the shared list by value, so appending an address for a permit leaves the list unchanged
  // for the drop that uses it too.
  auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::vector<Case> cases = {
      {"UDP 53 to the IPv4 server", Layer::connectV4, 0,
       with(udp53, {"[ payload load 4b @ network header + 16 => reg 1 ]", "[ cmp eq reg 1 0x01000d0a ]"}), "accept"},
      {"UDP 53 elsewhere over IPv4", Layer::connectV4, 1, udp53, "drop"},
      {"DNS over TLS to the IPv6 server", Layer::connectV6, 4,
       with(tcp853, {"[ payload load 16b @ network header + 24 => reg 1 ]",
                     "[ cmp eq reg 1 0x000013fd 0x00000000 0x00000000 0x53000000 ]"}),
       "accept"},
      {"DNS over TLS elsewhere over IPv6", Layer::connectV6, 5, tcp853, "drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both servers are passed for either layer; the expected lines show that a permit carries the
    // address of its own layer's family.
    auto rules = tunnelDnsRules(c.layer, 9, {"10.13.0.1", "fd13::53"});
    ASSERT_TRUE(rules.ok());
    // Stops the test before the unchecked subscript below if there are fewer rules than the case
    // counts on.
    ASSERT_LT(c.index, rules->size());
    // The DNS rules carry no layer of their own here, so filterRule adds it together with the
    // sublayer, giving the form build takes.
    const Built built = build(filterRule((*rules)[c.index], c.layer, SublayerKey{1}));
    ASSERT_TRUE(built.status.ok()) << built.status.error().text();
    std::vector<std::string> expected = layerTest(isV6(c.layer) ? "0x0000000a" : "0x00000002");
    expected.insert(expected.end(), c.conditionLines.begin(), c.conditionLines.end());
    // The verdict comes from the case, since this table mixes permits and drops.
    expected.push_back(std::string("[ immediate reg 0 ") + c.verdict + " ]");
    EXPECT_EQ(built.lines, expected);
  }
}

// With no conditions just the layer test stands before the verdict. It is what keeps an IPv4 block
// from dropping IPv6 packets as well.
TEST(NftRuleTest, BlockWithoutConditionsDropsEveryPacketOfItsFamily) {
  const Built built = build(rule(Layer::recvAcceptV4, {}, Action::block));
  ASSERT_TRUE(built.status.ok());
  auto expected = layerTest("0x00000002");
  expected.push_back("[ immediate reg 0 drop ]");
  EXPECT_EQ(built.lines, expected);
}

// A condition that can't be expressed has to make the build fail. Leaving it out instead would
// widen the rule, and a permit would let through more than it says.
TEST(NftRuleTest, ConditionsALayerCannotJudgeAreRefused) {
  struct Case {
    const char* what;
    Rule rule;
    const char* error;
  };
  // Values sit just past their limits: 65536 for a 16-bit port, 256 for an 8-bit protocol, 33 bits
  // for a 4-byte address. A 16-character device name fills the kernel's 16 bytes and leaves no
  // room for the closing zero. Address family is told by length, so 16 bytes in an IPv4 layer are
  // refused. An ICMP type needs the ICMP protocol of the layer's family: 1 with an IPv6 layer is
  // refused, while 58 is accepted in the table further up. A prefix of 0 bits is refused too, as
  // it would match any address.
  const std::vector<Case> cases = {
      {"arrival interface when connecting", rule(Layer::connectV4, {equals(Field::arrivalInterface, 3)}),
       "condition not available in this layer"},
      {"next hop when accepting", rule(Layer::recvAcceptV6, {equals(Field::nexthopInterface, 3)}),
       "condition not available in this layer"},
      {"port without protocol", rule(Layer::connectV4, {equals(Field::localPort, 68)}),
       "port condition without a TCP, UDP or SCTP protocol condition"},
      {"port of ICMP", rule(Layer::connectV4, {equals(Field::ipProtocol, 1), equals(Field::localPort, 68)}),
       "port condition without a TCP, UDP or SCTP protocol condition"},
      {"ICMPv4 type in an IPv6 layer",
       rule(Layer::connectV6, {equals(Field::ipProtocol, 1), equals(Field::icmpType, 8)}),
       "ICMP type condition without an ICMP protocol condition"},
      {"port out of range",
       rule(Layer::connectV4, {equals(Field::ipProtocol, 6), equals(Field::remotePort, 65536)}),
       "condition value out of range"},
      {"protocol out of range", rule(Layer::connectV4, {equals(Field::ipProtocol, 256)}),
       "condition value out of range"},
      {"unknown flag", rule(Layer::connectV4, {allFlags(2)}), "unsupported condition"},
      {"flags compared for equality", rule(Layer::connectV4, {equals(Field::flags, 1)}),
       "unsupported condition"},
      {"IPv6 address in an IPv4 layer", rule(Layer::connectV4, {inPrefix(Field::localAddress, std::string(16, '\1'), 8)}),
       "address of another family than the layer's"},
      {"prefix longer than the address", rule(Layer::connectV4, {inPrefix(Field::localAddress, std::string(4, '\1'), 33)}),
       "condition value out of range"},
      {"empty prefix", rule(Layer::connectV6, {inPrefix(Field::remoteAddress, std::string(16, '\1'), 0)}),
       "condition value out of range"},
      {"prefix of a port", rule(Layer::connectV4, {inPrefix(Field::localPort, std::string(4, '\1'), 8)}),
       "unsupported condition"},
      {"device name too long", rule(Layer::connectV4, {namedInterface(std::string(16, 'q'))}), "invalid interface name"},
      {"empty device name", rule(Layer::connectV4, {namedInterface("")}), "invalid interface name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built built = build(c.rule);
    ASSERT_FALSE(built.status.ok());
    // The exact text is compared, so a case refused for a different reason than the one it is
    // meant for still fails.
    EXPECT_EQ(built.status.error().text(), c.error);
  }
}

// The name is stored as the rule's comment, which is what a ruleset listing shows, so one that
// would be cut or lost is refused.
TEST(NftRuleTest, NamesMustFitAComment) {
  // A rule without conditions builds fine, which leaves the name as the sole reason for a refusal
  // below.
  Rule named = rule(Layer::connectV4, {});
  // The explicit length of 3 keeps the zero byte inside the string; without it the constructor
  // would stop at "a", a valid name.
  for (const std::string& bad : {std::string(), std::string(128, 'x'), std::string("a\0b", 3)}) {
    named.name = bad;
    const Built built = build(named);
    ASSERT_FALSE(built.status.ok());
    EXPECT_EQ(built.status.error().text(), "invalid rule name");
  }
  // The longest name accepted: 127 characters and the closing zero make 128 bytes, and one more is
  // refused above.
  named.name = std::string(127, 'x');
  EXPECT_TRUE(build(named).status.ok());
}

}  // namespace
}  // namespace quillon::killswitch
