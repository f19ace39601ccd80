// The browser catalogue: each ClientHello carries the traits of the browser it names, the
// reference's other names build the same hello, and REALITY can seal every one of them.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/security/reality/session_id.h"
#include "core/security/tls13/browser_fingerprints.h"
#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/fingerprint.h"

namespace quillon::core {
namespace {

struct ParsedHello {
  std::vector<std::uint16_t> ciphers;
  std::vector<std::uint16_t> extensions;  // in order
  std::map<std::uint16_t, std::vector<unsigned char>> bodies;
  std::vector<std::uint16_t> keyShares;
  std::vector<std::uint16_t> versions;
};

std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

ParsedHello parse(const std::vector<unsigned char>& m) {
  ParsedHello p;
  std::size_t at = 39 + m.at(38);
  std::size_t cipherBytes = u16(m, at);
  for (std::size_t i = 0; i < cipherBytes; i += 2) p.ciphers.push_back(u16(m, at + 2 + i));
  at += 2 + cipherBytes;
  at += 1 + m.at(at);
  std::size_t end = at + 2 + u16(m, at);
  EXPECT_EQ(end, m.size());
  for (at += 2; at + 4 <= end;) {
    std::uint16_t id = u16(m, at);
    std::size_t len = u16(m, at + 2);
    p.extensions.push_back(id);
    p.bodies[id].assign(m.begin() + static_cast<std::ptrdiff_t>(at + 4), m.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    at += 4 + len;
  }
  if (auto it = p.bodies.find(51); it != p.bodies.end())
    for (std::size_t i = 2; i + 4 <= it->second.size(); i += 4 + u16(it->second, i + 2)) p.keyShares.push_back(u16(it->second, i));
  if (auto it = p.bodies.find(43); it != p.bodies.end())
    for (std::size_t i = 1; i + 2 <= it->second.size(); i += 2) p.versions.push_back(u16(it->second, i));
  return p;
}

bool isGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
bool has(const std::vector<std::uint16_t>& list, std::uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::vector<std::uint16_t> withoutGrease(std::vector<std::uint16_t> v) {
  v.erase(std::remove_if(v.begin(), v.end(), isGrease), v.end());
  return v;
}

tls13::BuiltHello build(const std::string& fingerprint) {
  tls13::HelloParams params;
  params.serverName = "site.test";
  params.fingerprint = fingerprint;
  auto built = tls13::buildClientHello(params);
  EXPECT_TRUE(built) << fingerprint << ": " << (built ? "" : built.error().text());
  return built ? *built : tls13::BuiltHello{};
}

TEST(FingerprintCatalogue, EachHelloHasTheTraitsOfItsBrowser) {
  struct Trait {
    const char* name;
    bool grease, hybrid, p256Share, ech;
    std::optional<std::uint16_t> alps;
    std::uint16_t firstSuite;  // GREASE left out
  };
  const Trait traits[] = {
      {"chrome", true, true, false, true, 17613, 0x1301},      {"chrome_131", true, true, false, true, 17513, 0x1301},
      {"chrome_120", true, false, false, true, 17513, 0x1301}, {"edge", true, false, false, false, 17513, 0x1301},
      {"360", true, false, false, false, 17513, 0x1301},       {"qq", true, false, false, false, 17513, 0x1301},
      {"firefox", false, true, true, true, std::nullopt, 0x1301}, {"firefox_120", false, false, true, true, std::nullopt, 0x1301},
      {"safari", true, true, false, false, std::nullopt, 0x1301}, {"ios", true, false, false, false, std::nullopt, 0x1301},
      {"android", false, false, false, false, std::nullopt, 0x1301},
  };
  for (const auto& t : traits) {
    SCOPED_TRACE(t.name);
    auto hello = parse(build(t.name).message);
    EXPECT_EQ(std::any_of(hello.ciphers.begin(), hello.ciphers.end(), isGrease), t.grease);
    EXPECT_EQ(std::any_of(hello.extensions.begin(), hello.extensions.end(), isGrease), t.grease);
    EXPECT_EQ(has(hello.keyShares, tls13::kGroupX25519MlKem768), t.hybrid);
    EXPECT_EQ(has(hello.keyShares, tls13::kGroupSecp256r1), t.p256Share);
    EXPECT_EQ(has(hello.extensions, 0xfe0d), t.ech);
    EXPECT_EQ(has(hello.extensions, 17613), t.alps == 17613);
    EXPECT_EQ(has(hello.extensions, 17513), t.alps == 17513);
    EXPECT_EQ(withoutGrease(hello.ciphers).front(), t.firstSuite);
    EXPECT_TRUE(has(hello.versions, 0x0304));
    EXPECT_TRUE(has(hello.extensions, 16));  // ALPN
    EXPECT_TRUE(has(hello.extensions, 0));   // SNI for a name
    // The key share a browser makes first is never P-256 alone.
    ASSERT_FALSE(withoutGrease(hello.keyShares).empty());
  }
  EXPECT_FALSE(has(parse(build("randomizednoalpn").message).extensions, 16));
  EXPECT_TRUE(has(parse(build("randomized").message).extensions, 16));
  for (const char* name : {"randomized", "randomizednoalpn", "random"}) {
    auto hello = parse(build(name).message);
    EXPECT_TRUE(has(hello.versions, 0x0304)) << name;
    EXPECT_NE(withoutGrease(hello.keyShares).front(), tls13::kGroupSecp256r1) << name;
  }
}

// A randomized hello may lead with the hybrid share, but never sends it alone: a server without
// ML-KEM must find a share it can take (REALITY refuses a HelloRetryRequest).
TEST(FingerprintCatalogue, RandomizedHellosAlwaysCarryAClassicalShare) {
  int hybrid = 0, classical = 0;
  for (int i = 0; i < 400; ++i) {
    auto spec = tls13::randomizedFingerprint("randomized", i % 2 == 0);
    auto shares = withoutGrease(spec.keyShares);
    ASSERT_FALSE(shares.empty());
    EXPECT_TRUE(has(shares, tls13::kGroupX25519)) << "draw " << i;
    EXPECT_NE(shares.front(), tls13::kGroupSecp256r1) << "draw " << i;
    for (auto g : shares) EXPECT_TRUE(has(spec.groups, g)) << "a share of a group not offered, draw " << i;
    (has(shares, tls13::kGroupX25519MlKem768) ? hybrid : classical)++;
  }
  // Both kinds are drawn: the randomization itself is still there.
  EXPECT_GT(hybrid, 0);
  EXPECT_GT(classical, 0);
}

// The reference's "hello…" names and aliases build the hello of the browser they stand for.
TEST(FingerprintCatalogue, OtherNamesBuildTheSameHello) {
  const std::pair<const char*, const char*> same[] = {
      {"hellochrome_auto", "chrome"}, {"HelloChrome_133", "chrome"},   {"hellochrome_131", "chrome_131"},
      {"hellochrome_120", "chrome_120"}, {"hellofirefox_auto", "firefox"}, {"hellofirefox_120", "firefox_120"},
      {"hellosafari_auto", "safari"}, {"helloios_14", "ios"},          {"helloandroid_11_okhttp", "android"},
      {"helloedge_106", "edge"},      {"hello360_auto", "360"},        {"helloqq_auto", "qq"},
      {"", "chrome"},
  };
  for (const auto& [alias, name] : same) {
    SCOPED_TRACE(alias);
    auto a = parse(build(alias).message);
    auto b = parse(build(name).message);
    EXPECT_EQ(withoutGrease(a.ciphers), withoutGrease(b.ciphers));
    // Padding comes and goes with the length, which a GREASE ECH payload varies.
    auto sorted = [](std::vector<std::uint16_t> v) {
      v = withoutGrease(v);
      v.erase(std::remove(v.begin(), v.end(), 21), v.end());
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(a.extensions), sorted(b.extensions));
    EXPECT_EQ(withoutGrease(a.keyShares), withoutGrease(b.keyShares));
  }
  // "random" stands for one browser for the whole process.
  EXPECT_EQ(withoutGrease(parse(build("random").message).ciphers), withoutGrease(parse(build("random").message).ciphers));
  for (const char* unknown : {"hellochrome_999", "netscape", "hellogolang_x"}) {
    EXPECT_FALSE(tls13::knownFingerprint(unknown)) << unknown;
    tls13::HelloParams params;
    params.fingerprint = unknown;
    EXPECT_FALSE(tls13::buildClientHello(params)) << unknown;
  }
}

// A fixed order stays fixed (only GREASE values change); Chrome's shuffles.
TEST(FingerprintCatalogue, OnlyShufflingBrowsersChangeTheirOrder) {
  auto order = [](const std::string& name) { return withoutGrease(parse(build(name).message).extensions); };
  auto unpadded = [&](const std::string& name) {
    auto v = order(name);
    v.erase(std::remove(v.begin(), v.end(), 21), v.end());
    return v;
  };
  for (const char* fixed : {"edge", "firefox", "firefox_120", "safari", "ios", "android"})
    EXPECT_EQ(unpadded(fixed), unpadded(fixed)) << fixed;
  bool changed = false;
  auto first = order("chrome");
  for (int i = 0; i < 10 && !changed; ++i) changed = order("chrome") != first;
  EXPECT_TRUE(changed);
}

// Every hello of the catalogue has an X25519 key the server can pair with, and a session id
// REALITY can seal.
TEST(FingerprintCatalogue, RealitySealsEveryHello) {
  const reality::ServerPublicKey serverPublic = {9};  // the X25519 base point: any valid key will do
  for (const auto& name : tls13::fingerprintNames()) {
    auto hello = build(name);
    auto sealed = reality::sealSessionId(hello, serverPublic, {}, 1);
    EXPECT_TRUE(sealed) << name << ": " << (sealed ? "" : sealed.error().text());
  }
}

}  // namespace
}  // namespace quillon::core
