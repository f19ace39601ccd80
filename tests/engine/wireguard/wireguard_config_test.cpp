// parseWireGuard: the closed key set, every value rule and the whole-text limits, each case one
// edit of a known-good configuration.

#include <gtest/gtest.h>

#include <string>

#include "wireguard/wireguard_config.h"

namespace quillon::wireguard {
namespace {

// Checks which WireGuard configuration texts parseWireGuard accepts and what readWireGuard returns
// for a good one. Small builders put together an interface section and peer sections that are
// valid by themselves, and most cases add or replace one line, so that a refusal can be traced to
// one rule. Refusals share a single error text, so the case name is what tells which rule was
// tested. The last test reads the parsed settings back field by field.
const std::string kPrivate = "YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPublicA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// A second key that differs from kPublicA, because two peers with the same public key are refused.
const std::string kPublicB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
const std::string kShared = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";

// The extra lines go at the end of the section and must each end in a newline, since the peer
// section is appended directly. Passing "MTU = 575\n" changes nothing but that one setting.
std::string interfaceSection(const std::string& extra = "") {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32, fd00::2/128\n" + extra;
}

// The key is a parameter so that malformed and repeated keys can be tried. Cases that change or
// leave out AllowedIPs or Endpoint write the section by hand, because adding the line again would
// repeat a key.
std::string peerSection(const std::string& key, const std::string& extra = "") {
  return "[Peer]\nPublicKey = " + key + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.40:51820\n" + extra;
}

std::string valid() { return interfaceSection() + peerSection(kPublicA); }

// One text and whether it is accepted. The text is a std::string because two cases contain a NUL
// character, at which a C string would end.
struct Case {
  // Becomes part of the test's name, so it must be unique and consist of letters and digits.
  const char* name;
  std::string text;
  bool accepted;
};

class ParseWireGuard : public ::testing::TestWithParam<Case> {};

// Runs once for each case. An accepted text prints its error if it is refused after all; a refused
// one must give the common text, which does not reveal the offending line.
TEST_P(ParseWireGuard, AcceptsOrGivesTheOneText) {
  Status s = parseWireGuard(GetParam().text);
  if (GetParam().accepted) {
    EXPECT_TRUE(s) << s.error().text();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid standard WireGuard configuration");
  }
}

// Builds one interface with count peers. The letters below allow at most 52 distinct keys; the
// cases use 32 and 33.
std::string peers(int count) {
  std::string text = interfaceSection();
  for (int i = 0; i < count; ++i) {
    // Distinct keys: vary the first character.
    std::string key = kPublicA;
    // The first base64 character carries just the top six bits of the first byte, so each variant
    // is still a 32-byte key. Peer 33 gets index 32, the letter 'g', which is not used before, so
    // that case is refused for the number of peers and not for a repeated key.
    key[0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[i];
    text += peerSection(key);
  }
  return text;
}

// Limits are tried on both sides: MTU 576 and 9000 pass, 575 and 9001 do not. Zero is valid for
// ListenPort and PersistentKeepalive but not for an endpoint's port. The size cases pad a comment:
// the valid text, "#", 65536 - size - 2 letters and a newline make exactly 65536 bytes, and one
// more letter is too many. A key must be 44 characters with its padding; replacing the "=" by "A"
// yields 33 bytes instead of 32. NUL is refused even inside a comment, although other comment text
// is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWireGuard,
    ::testing::Values(
        Case{"Minimal", valid(), true},
        Case{"AllKeys",
             interfaceSection("DNS = 203.0.113.2, 2001:db8::53\nMTU = 1280\nListenPort = 51820\n") +
                 peerSection(kPublicA, "PresharedKey = " + kShared + "\nPersistentKeepalive = 25\n"),
             true},
        Case{"CommentsBlankLinesCrLf",
             "# profile\r\n\r\n[Interface] # own\r\nPrivateKey=" + kPrivate +
                 "\r\nAddress=10.8.0.2/32\r\n[Peer]\r\nPublicKey=" + kPublicA +
                 "\r\nAllowedIPs=10.0.0.0/8\r\nEndpoint = vpn.example.test:51820 # port\r\n",
             true},
        Case{"CommentAfterEndpointIsDropped", interfaceSection() + "[Peer]\nPublicKey = " + kPublicA +
                                                  "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.40:51820#x y\n",
             true},
        Case{"BracketedIPv6Endpoint",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = [2001:db8::1]:51820\n",
             true},
        Case{"Mtu576AndListenPort0", interfaceSection("MTU = 576\nListenPort = 0\n") + peerSection(kPublicA), true},
        Case{"Mtu9000", interfaceSection("MTU = 9000\n") + peerSection(kPublicA), true},
        Case{"ThirtyTwoPeers", peers(32), true},
        Case{"ThirtyThreePeers", peers(33), false},
        Case{"Empty", "", false},
        Case{"NoPeer", interfaceSection(), false},
        Case{"SecondInterface", interfaceSection() + interfaceSection() + peerSection(kPublicA), false},
        Case{"InterfaceAfterPeer", interfaceSection() + peerSection(kPublicA) + "[Interface]\n", false},
        Case{"PeerBeforeInterface", peerSection(kPublicA) + interfaceSection(), false},
        Case{"KeyBeforeAnySection", "MTU = 1420\n" + valid(), false},
        Case{"LineWithoutEquals", interfaceSection("Table off\n") + peerSection(kPublicA), false},
        Case{"UnknownSection", valid() + "[Hooks]\n", false},
        Case{"PostUp", interfaceSection("PostUp = iptables -A FORWARD\n") + peerSection(kPublicA), false},
        Case{"PreDown", interfaceSection("PreDown = true\n") + peerSection(kPublicA), false},
        Case{"Table", interfaceSection("Table = 1234\n") + peerSection(kPublicA), false},
        Case{"FwMark", interfaceSection("FwMark = 0x1\n") + peerSection(kPublicA), false},
        Case{"KeyIsCaseSensitive", interfaceSection("mtu = 1420\n") + peerSection(kPublicA), false},
        Case{"InterfaceKeyInPeer", interfaceSection() + peerSection(kPublicA, "MTU = 1420\n"), false},
        Case{"PeerKeyInInterface", interfaceSection("PersistentKeepalive = 25\n") + peerSection(kPublicA), false},
        Case{"RepeatedKey", interfaceSection("MTU = 1420\nMTU = 1420\n") + peerSection(kPublicA), false},
        Case{"EmptyValue", interfaceSection("DNS =\n") + peerSection(kPublicA), false},
        Case{"NoPrivateKey", "[Interface]\nAddress = 10.8.0.2/32\n" + peerSection(kPublicA), false},
        Case{"NoAddress", "[Interface]\nPrivateKey = " + kPrivate + "\n" + peerSection(kPublicA), false},
        Case{"PeerWithoutPublicKey",
             interfaceSection() + "[Peer]\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.40:51820\n", false},
        Case{"PeerWithoutEndpoint", interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = 0.0.0.0/0\n",
             false},
        Case{"PeerWithoutAllowedIPs",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nEndpoint = 203.0.113.40:51820\n", false},
        Case{"AllZeroPublicKeyIsAKey",
             interfaceSection() + peerSection("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), true},
        Case{"SamePublicKeyTwice", interfaceSection() + peerSection(kPublicA) + peerSection(kPublicA), false},
        Case{"TwoPeers", interfaceSection() + peerSection(kPublicA) + peerSection(kPublicB), true},
        Case{"KeyTooShort", interfaceSection() + peerSection(kPublicA.substr(1)), false},
        Case{"KeyUrlAlphabet", interfaceSection() + peerSection("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg_"), false},
        Case{"KeyWithoutPadding", interfaceSection() + peerSection(kPublicA.substr(0, 43)), false},
        Case{"KeyOf33Bytes", interfaceSection() + peerSection("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8DgA"), false},
        Case{"PresharedKeyBad", interfaceSection() + peerSection(kPublicA, "PresharedKey = secret\n"), false},
        Case{"AddressWithoutPrefix", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2\n" + peerSection(kPublicA),
             false},
        Case{"AddressEmptyPart", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32,\n" + peerSection(kPublicA),
             false},
        Case{"AddressPrefixTooLong",
             "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/33\n" + peerSection(kPublicA), false},
        Case{"AddressV6PrefixTooLong",
             "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = fd00::2/129\n" + peerSection(kPublicA), false},
        Case{"AddressName", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = host/32\n" + peerSection(kPublicA), false},
        Case{"DnsSearchDomain", interfaceSection("DNS = 203.0.113.2, example.test\n") + peerSection(kPublicA), false},
        Case{"DnsEmptyPart", interfaceSection("DNS = 203.0.113.2,,203.0.113.3\n") + peerSection(kPublicA), false},
        Case{"Mtu575", interfaceSection("MTU = 575\n") + peerSection(kPublicA), false},
        Case{"Mtu9001", interfaceSection("MTU = 9001\n") + peerSection(kPublicA), false},
        Case{"MtuNotDecimal", interfaceSection("MTU = 0x500\n") + peerSection(kPublicA), false},
        Case{"ListenPort65536", interfaceSection("ListenPort = 65536\n") + peerSection(kPublicA), false},
        Case{"KeepaliveTooLarge", interfaceSection() + peerSection(kPublicA, "PersistentKeepalive = 65536\n"), false},
        Case{"KeepaliveOff", interfaceSection() + peerSection(kPublicA, "PersistentKeepalive = 0\n"), true},
        Case{"EndpointPort0",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = 203.0.113.40:0\n", false},
        Case{"EndpointNoPort",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = 203.0.113.40\n", false},
        Case{"EndpointHostWithSpace",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = a b:51820\n", false},
        Case{"EndpointHostWithSlash",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = a/b:51820\n", false},
        Case{"EndpointEmptyHost",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = :51820\n", false},
        Case{"EndpointUnbracketedIPv6",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = 2001:db8::1:51820\n",
             false},
        Case{"EndpointPortTooLarge",
             interfaceSection() + "[Peer]\nPublicKey = " + kPublicA + "\nAllowedIPs = ::/0\nEndpoint = h:65536\n", false},
        Case{"NulCharacter", valid() + std::string(1, '\0'), false},
        Case{"NulInComment", valid() + "# " + std::string(1, '\0') + "\n", false},
        Case{"ExactlyTheLimit", valid() + "#" + std::string(65536 - valid().size() - 2, 'x') + "\n", true},
        Case{"OverTheLimit", valid() + "#" + std::string(65536 - valid().size() - 1, 'x') + "\n", false}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(ReadWireGuard, SettingsAreWhatWasChecked) {
  // Two peers that differ in each setting, so that values assigned to the wrong peer would be
  // noticed.
  auto settings = readWireGuard(interfaceSection("DNS = 203.0.113.2\n") +
                                peerSection(kPublicA, "PersistentKeepalive = 25\n") +
                                "[Peer]\nPublicKey = " + kPublicB + "\nAllowedIPs = 10.0.0.0/8\nEndpoint = [2001:db8::1]:443\n");
  ASSERT_TRUE(settings) << settings.error().text();
  // The text has no MTU line, so this is the default.
  EXPECT_EQ(settings->MTU, 1420u);
  // An absent port stays empty rather than becoming 0, because 0 is itself a value that the text
  // may give.
  EXPECT_FALSE(settings->ListenPort.has_value());
  ASSERT_EQ(settings->Addresses.size(), 2u);
  EXPECT_EQ(settings->Addresses[1], (WireGuardPrefix{"fd00::2", 128, true}));
  ASSERT_EQ(settings->DNS.size(), 1u);
  EXPECT_EQ(settings->DNS[0].address, "203.0.113.2");
  ASSERT_EQ(settings->Peers.size(), 2u);
  EXPECT_EQ(settings->Peers[0].Keepalive, 25);
  EXPECT_EQ(settings->Peers[0].EndpointHost, "203.0.113.40");
  // The brackets only separate the address from the port, so they are not part of the stored host.
  EXPECT_EQ(settings->Peers[1].EndpointHost, "2001:db8::1");
  EXPECT_EQ(settings->Peers[1].EndpointPort, 443);
  // Just this peer's own range; the two default routes belong to the first peer.
  EXPECT_EQ(settings->Peers[1].Allowed, (std::vector<WireGuardPrefix>{{"10.0.0.0", 8, false}}));
  // The wg documentation's example private key, decoded.
  EXPECT_EQ(settings->PrivateKey[0], 0x60);
  // Index 31 is the last byte of the key, so with the first one this checks both ends of the
  // decoded value.
  EXPECT_EQ(settings->PrivateKey[31], 0x69);
}

}  // namespace
}  // namespace quillon::wireguard
