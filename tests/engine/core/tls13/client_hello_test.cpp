// The chrome ClientHello as built, field by field against Chrome 133's layout, and the
// second hello after a HelloRetryRequest.
#include "core/security/tls13/client_hello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/x25519.h"
#include "core/security/tls13/client_hello_retry.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/wire_reader.h"

namespace quillon::core::tls13 {
namespace {

using Bytes = std::vector<unsigned char>;

// True when both bytes are equal and end in the hex digit a. 0x1a1a passes; 0x1a2a passes the mask
// but fails the comparison of the bytes.
bool isGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// `body` must start with the list's own length, one byte wide when `prefix` is 1 and two bytes
// wide otherwise. Reading stops when the list is used up or the reader fails.
std::vector<std::uint16_t> u16List(std::span<const unsigned char> body, int prefix) {
  WireReader r(body);
  WireReader list(prefix == 1 ? r.vec8() : r.vec16());
  std::vector<std::uint16_t> out;
  while (list.ok() && !list.empty()) out.push_back(list.u16());
  return out;
}

// Holds a copy of the key bytes, so it does not depend on the hello it was read from.
struct Share {
  std::uint16_t group;
  Bytes data;
};

// A missing extension gives an empty list, which the callers' size checks then catch. On the wire
// each entry is a group, a two-byte length and the key.
std::vector<Share> shares(const ClientHelloView& v) {
  const Extension* e = findExtension(v.extensions, kExtKeyShare);
  std::vector<Share> out;
  if (!e) return out;
  WireReader r(e->body);
  WireReader list(r.vec16());
  while (list.ok() && !list.empty()) {
    auto g = list.u16();
    auto d = list.vec16();
    out.push_back({g, Bytes(d.begin(), d.end())});
  }
  return out;
}

// Reads a two-byte list length, then names that each have a one-byte length in front: 0 3 2 'h'
// '2' gives "h2".
std::vector<std::string> names(std::span<const unsigned char> body) {
  WireReader r(body);
  WireReader list(r.vec16());
  std::vector<std::string> out;
  while (list.ok() && !list.empty()) {
    auto n = list.vec8();
    out.emplace_back(n.begin(), n.end());
  }
  return out;
}

// An empty `alpn` leaves the choice to the builder, which then offers h2 and http/1.1.
BuiltHello chrome(const std::string& name = "www.example.com", std::vector<std::string> alpn = {}) {
  HelloParams p;
  p.serverName = name;
  p.alpn = std::move(alpn);
  auto h = buildClientHello(p);
  EXPECT_TRUE(h) << h.error().text();
  return std::move(*h);
}

TEST(ChromeHello, HasChromesFieldsAndKeys) {
  BuiltHello h = chrome();
  auto v = parseClientHello(h.message);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->legacyVersion, kTls12);
  EXPECT_EQ(Bytes(v->random.begin(), v->random.end()), Bytes(h.random.begin(), h.random.end()));
  ASSERT_EQ(v->sessionId.size(), 32u);
  // The parsed view points into h.message, so the distance between the pointers is the field's
  // offset in the message. It also means that `h` must outlive `v`.
  EXPECT_EQ(v->sessionId.data() - h.message.data(), static_cast<long>(kSessionIdOffset));
  EXPECT_EQ(Bytes(v->compressionMethods.begin(), v->compressionMethods.end()), Bytes{0});

  // The view of the suites leaves out their length prefix, which u16List expects, so the span
  // starts two bytes earlier: 16 suites give 32 + 2 = 34 bytes.
  auto suites =
      u16List(std::span(h.message).subspan(static_cast<std::size_t>(v->cipherSuites.data() - h.message.data()) - 2,
                                           v->cipherSuites.size() + 2),
              2);
  ASSERT_EQ(suites.size(), 16u);
  EXPECT_TRUE(isGrease(suites[0]));
  EXPECT_EQ(std::vector<std::uint16_t>(suites.begin() + 1, suites.begin() + 4),
            (std::vector<std::uint16_t>{kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256}));
  // The built hello records only the TLS 1.3 suites, without the GREASE value and the older suites
  // that are also on the wire.
  EXPECT_EQ(h.cipherSuites, (std::vector<std::uint16_t>{kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256}));

  // GREASE first (empty) and last (one zero byte); no padding; the browser's set of extensions.
  ASSERT_GE(v->extensions.size(), 3u);
  EXPECT_TRUE(isGrease(v->extensions.front().type));
  EXPECT_TRUE(v->extensions.front().body.empty());
  EXPECT_TRUE(isGrease(v->extensions.back().type));
  EXPECT_EQ(Bytes(v->extensions.back().body.begin(), v->extensions.back().body.end()), Bytes{0});
  // TLS forbids two extensions of the same type in one hello, so the two GREASE values have to
  // differ.
  EXPECT_NE(v->extensions.front().type, v->extensions.back().type);
  // Collected in a set because the order changes with each hello; GREASE types are left out
  // because their values change too.
  std::set<std::uint16_t> types;
  for (const auto& e : v->extensions)
    if (!isGrease(e.type)) types.insert(e.type);
  EXPECT_EQ(types, (std::set<std::uint16_t>{kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                                            kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                                            kExtStatusRequest, kExtSignatureAlgorithms, kExtSct, kExtKeyShare,
                                            kExtPskKeyExchangeModes, kExtSupportedVersions, kExtCompressCertificate,
                                            kExtApplicationSettings, kExtEncryptedClientHello}));

  auto groups = u16List(findExtension(v->extensions, kExtSupportedGroups)->body, 2);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_TRUE(isGrease(groups[0]));
  EXPECT_EQ(std::vector<std::uint16_t>(groups.begin() + 1, groups.end()),
            (std::vector<std::uint16_t>{kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}));

  // This list has a one-byte length, unlike the groups and signature schemes.
  auto versions = u16List(findExtension(v->extensions, kExtSupportedVersions)->body, 1);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_TRUE(isGrease(versions[0]));
  EXPECT_EQ(versions[1], kTls13);
  EXPECT_EQ(versions[2], kTls12);

  auto sigalgs = u16List(findExtension(v->extensions, kExtSignatureAlgorithms)->body, 2);
  EXPECT_EQ(sigalgs, h.signatureSchemes);
  EXPECT_EQ(std::count(sigalgs.begin(), sigalgs.end(), kEd25519), 0);

  EXPECT_EQ(names(findExtension(v->extensions, kExtAlpn)->body), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(names(findExtension(v->extensions, kExtApplicationSettings)->body), std::vector<std::string>{"h2"});
  auto brotli = findExtension(v->extensions, kExtCompressCertificate)->body;
  // One byte of list length (2), then the single algorithm 0x0002.
  EXPECT_EQ(Bytes(brotli.begin(), brotli.end()), (Bytes{2, 0, 2}));
  auto ech = findExtension(v->extensions, kExtEncryptedClientHello)->body;
  ASSERT_GT(ech.size(), 10u);
  EXPECT_EQ(ech[0], 0);  // outer
  // Subtracts the fields around the payload: type, cipher suite, config id, key length, 32-byte
  // key and payload length, 42 bytes in all. A body of 186 bytes leaves 144. A body under 42 bytes
  // would wrap to a huge number and fail the next check.
  std::size_t payload = ech.size() - (1 + 4 + 1 + 2 + 32 + 2);
  EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;

  // Key shares: GREASE (one byte), the hybrid, X25519; the two X25519 keys differ, and the
  // secrets kept belong to what was sent.
  auto ks = shares(*v);
  ASSERT_EQ(ks.size(), 3u);
  EXPECT_TRUE(isGrease(ks[0].group));
  // A share may only be sent for a group that is also offered, so the GREASE share repeats the
  // GREASE value of the groups list.
  EXPECT_EQ(ks[0].group, groups[0]);
  EXPECT_EQ(ks[0].data, Bytes{0});
  EXPECT_EQ(ks[1].group, kGroupX25519MlKem768);
  // The hybrid share is the ML-KEM-768 encapsulation key (1184 bytes) followed by an X25519 public
  // key (32 bytes).
  ASSERT_EQ(ks[1].data.size(), 1184u + 32u);
  EXPECT_EQ(ks[2].group, kGroupX25519);
  ASSERT_EQ(ks[2].data.size(), 32u);
  // One less than on the wire: no secret is kept for the GREASE share, so index 0 here matches
  // ks[1] and index 1 matches ks[2].
  ASSERT_EQ(h.keyShares.size(), 2u);
  // Deriving the public keys again from the stored private ones shows that the handshake can
  // complete with what was sent.
  auto hybridX = crypto::x25519PublicFromPrivate(h.keyShares[0].x25519Private);
  auto plainX = crypto::x25519PublicFromPrivate(h.keyShares[1].x25519Private);
  EXPECT_EQ(Bytes(hybridX.begin(), hybridX.end()), Bytes(ks[1].data.end() - 32, ks[1].data.end()));
  EXPECT_EQ(Bytes(plainX.begin(), plainX.end()), ks[2].data);
  EXPECT_NE(hybridX, plainX);
  EXPECT_EQ(h.keyShares[0].mlkemDecapsulationKey.size(), 2400u);

  // SNI carries the name.
  auto sni = findExtension(v->extensions, kExtServerName)->body;
  // Five bytes come before the name: list length (2), name type (1) and name length (2). For this
  // name of 15 letters the body is 20 bytes.
  std::string sent(sni.begin() + 5, sni.end());
  EXPECT_EQ(sent, "www.example.com");
}

TEST(ChromeHello, VariesPerHelloAsChromeDoes) {
  std::set<std::vector<std::uint16_t>> orders;
  std::set<std::uint16_t> greaseValues;
  std::set<Bytes> randoms;
  for (int i = 0; i < 20; ++i) {
    BuiltHello h = chrome();
    auto v = parseClientHello(h.message);
    ASSERT_TRUE(v);
    std::vector<std::uint16_t> order;
    // All GREASE values are folded into 0, so that two orders differ only by the shuffle and not
    // by the random values.
    for (const auto& e : v->extensions) order.push_back(isGrease(e.type) ? 0 : e.type);
    // GREASE stays at both ends whatever the shuffle does.
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(order.back(), 0);
    orders.insert(order);
    greaseValues.insert(v->extensions.front().type);
    randoms.insert(Bytes(h.random.begin(), h.random.end()));
  }
  // The limits leave room for chance: only 16 GREASE values exist, so repeats among 20 hellos are
  // expected, while a repeated 32-byte random would mean that it is not drawn afresh.
  EXPECT_GT(orders.size(), 10u);
  EXPECT_GT(greaseValues.size(), 2u);
  EXPECT_EQ(randoms.size(), 20u);
}

TEST(ChromeHello, FollowsTheConnection) {
  // `alpn` is what the caller asks for and `sentAlpn` what must go out. `sni` and `alps` say
  // whether the server name and application settings extensions are present: the first only for a
  // real host name, the second only when h2 is offered.
  struct Case {
    const char* name;
    std::string serverName;
    std::vector<std::string> alpn;
    bool sni;
    std::vector<std::string> sentAlpn;
    bool alps;
  } cases[] = {
      {"name", "a.example", {}, true, {"h2", "http/1.1"}, true},
      {"IPv4 literal", "192.0.2.1", {}, false, {"h2", "http/1.1"}, true},
      {"IPv6 literal", "2001:db8::1", {}, false, {"h2", "http/1.1"}, true},
      {"no name", "", {}, false, {"h2", "http/1.1"}, true},
      {"http/1.1 only (websocket)", "a.example", {"http/1.1"}, true, {"http/1.1"}, false},
      {"h2 only (gRPC)", "a.example", {"h2"}, true, {"h2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltHello h = chrome(c.serverName, c.alpn);
    auto v = parseClientHello(h.message);
    ASSERT_TRUE(v);
    EXPECT_EQ(findExtension(v->extensions, kExtServerName) != nullptr, c.sni);
    EXPECT_EQ(names(findExtension(v->extensions, kExtAlpn)->body), c.sentAlpn);
    // The built hello must report the list actually sent, also where the caller left it empty.
    EXPECT_EQ(h.alpn, c.sentAlpn);
    EXPECT_EQ(findExtension(v->extensions, kExtApplicationSettings) != nullptr, c.alps);
  }
}

TEST(ChromeHello, KnowsItsFingerprints) {
  EXPECT_TRUE(knownFingerprint(""));
  EXPECT_TRUE(knownFingerprint("chrome"));
  EXPECT_TRUE(knownFingerprint("Chrome"));
  EXPECT_FALSE(knownFingerprint("netscape"));
  // An unknown name is an error, with no silent fallback to the default fingerprint.
  HelloParams p;
  p.fingerprint = "netscape";
  auto h = buildClientHello(p);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "tls: unknown fingerprint \"netscape\"");
}

TEST(RetryHello, ReplacesTheSharesAndEchoesTheCookie) {
  BuiltHello first = chrome();
  const Bytes cookie = {9, 8, 7, 6, 5};
  // The first hello offers secp256r1 among its groups but sends no share for it, the situation in
  // which a server asks for a retry.
  auto retry = retryClientHello(first, kGroupSecp256r1, cookie);
  ASSERT_TRUE(retry) << retry.error().text();
  auto a = parseClientHello(first.message);
  auto b = parseClientHello(retry->message);
  ASSERT_TRUE(a && b);
  // After a retry request TLS 1.3 lets the client change only certain extensions; the random,
  // session id and suites have to be repeated as they were.
  EXPECT_TRUE(std::equal(a->random.begin(), a->random.end(), b->random.begin(), b->random.end()));
  EXPECT_TRUE(std::equal(a->sessionId.begin(), a->sessionId.end(), b->sessionId.begin(), b->sessionId.end()));
  EXPECT_TRUE(
      std::equal(a->cipherSuites.begin(), a->cipherSuites.end(), b->cipherSuites.begin(), b->cipherSuites.end()));
  auto ks = shares(*b);
  ASSERT_EQ(ks.size(), 1u);
  EXPECT_EQ(ks[0].group, kGroupSecp256r1);
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
  EXPECT_EQ(ks[0].data.size(), 65u);
  ASSERT_EQ(retry->keyShares.size(), 1u);
  EXPECT_EQ(retry->keyShares[0].group, kGroupSecp256r1);
  const Extension* c = findExtension(b->extensions, kExtCookie);
  ASSERT_NE(c, nullptr);
  // The body carries a two-byte length before the cookie, here 0 5 9 8 7 6 5.
  EXPECT_EQ(Bytes(c->body.begin() + 2, c->body.end()), cookie);
  // Every other extension as it was, in its place.
  ASSERT_EQ(b->extensions.size(), a->extensions.size() + 1);
  // `i` walks the first hello and `j` the second. When `j` meets the added cookie it steps over
  // it, so both name the same extension again: with the cookie at 5, i = 5 is compared with j = 6.
  for (std::size_t i = 0, j = 0; i < a->extensions.size(); ++i, ++j) {
    if (b->extensions[j].type == kExtCookie) ++j;
    EXPECT_EQ(a->extensions[i].type, b->extensions[j].type);
    if (a->extensions[i].type != kExtKeyShare) {
      EXPECT_TRUE(std::equal(a->extensions[i].body.begin(), a->extensions[i].body.end(), b->extensions[j].body.begin(),
                             b->extensions[j].body.end()));
    }
  }
}

// Group 0 means that the server asked for no other share, so the old ones, and the secrets that
// belong to them, must be carried over unchanged.
TEST(RetryHello, KeepsTheSharesWhenOnlyACookieIsAsked) {
  BuiltHello first = chrome();
  const Bytes cookie = {1, 2, 3};
  auto retry = retryClientHello(first, 0, cookie);
  ASSERT_TRUE(retry) << retry.error().text();
  auto a = parseClientHello(first.message);
  auto b = parseClientHello(retry->message);
  ASSERT_TRUE(a && b);
  auto before = shares(*a);
  auto after = shares(*b);
  ASSERT_EQ(after.size(), before.size());
  // Equal bytes show that the keys were reused and not generated again.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].data, before[i].data);
  EXPECT_EQ(retry->keyShares.size(), first.keyShares.size());
  ASSERT_NE(findExtension(b->extensions, kExtCookie), nullptr);
}

}  // namespace
}  // namespace quillon::core::tls13
