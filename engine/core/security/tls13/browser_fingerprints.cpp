// Browser ClientHellos as data, written from the browsers' published hellos (cipher, group,
// extension and signature lists as captured from each browser), not from another program's
// tables. What matches and what does not is noted per browser.
#include "core/security/tls13/browser_fingerprints.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/tls13_constants.h"

namespace quillon::core::tls13 {

namespace {

constexpr std::uint16_t G = kGreasePlaceholder;
using K = ExtensionKind;

// Code points that the specs below need in addition to the shared constants. The two finite field
// groups and delegated credentials are used by firefox() alone.
constexpr std::uint16_t kGroupSecp521r1 = 0x0019;
constexpr std::uint16_t kGroupFfdhe2048 = 0x0100;
constexpr std::uint16_t kGroupFfdhe3072 = 0x0101;
constexpr std::uint16_t kExtDelegatedCredentials = 34;
constexpr std::uint16_t kEcdsaSha1 = 0x0203;
constexpr std::uint16_t kRsaPkcs1Sha1 = 0x0201;

// Returns a value from 0 to n - 1; `n` must not be 0, as it is the divisor.
std::size_t randomBelow(std::size_t n) {
  std::uint32_t v = 0;
  // Without random bytes `v` would stay 0 and every draw would give the same choice, so the
  // process stops instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  // The remainder favours small results very slightly, which does not matter for the short lists
  // drawn from here. A `v` of 23 with `n` = 10 gives 3.
  return v % n;
}

// Chromium's hello as it stood in a given version, from today's: BoringSSL's padding before
// the hybrid share made every hello too long for it, the extension order shuffled from version
// 110 on, a GREASE ECH from 117, the X25519MLKEM768 share from 131; ALPS moved to its new code
// point in 133.
struct ChromiumEra {
  // The defaults describe the oldest era, so an empty initializer means no shuffle, no GREASE ECH,
  // no hybrid share and the old ALPS code point. Callers switch on what their version already had.
  bool shuffle = false;
  bool greaseEch = false;
  bool postQuantum = false;
  std::uint16_t alps = kExtApplicationSettingsOld;
};

FingerprintSpec chromium(const FingerprintSpec& chrome, std::string name, ChromiumEra era) {
  // Works on a copy, so the caller's spec stays as it is. Whatever is not changed below is
  // inherited, which means an edit to the current Chrome spec also reaches each spec derived from
  // it.
  FingerprintSpec s = chrome;
  s.name = std::move(name);
  // Only the id changes; the extension keeps its place in the list.
  for (auto& e : s.extensions)
    if (e.kind == K::applicationSettings) e.id = era.alps;
  if (!era.greaseEch) std::erase_if(s.extensions, [](const ExtensionSpec& e) { return e.kind == K::greaseEch; });
  // Added without looking for an existing entry, so a spec that already carried padding would list
  // it twice.
  s.extensions.push_back({K::padding, kExtPadding});
  s.padding = PaddingRule::boringSsl;
  s.shuffleExtensions = era.shuffle;
  // The group must leave both lists together, because TLS 1.3 forbids a key share for a group that
  // supported_groups does not name.
  if (!era.postQuantum) {
    std::erase(s.groups, kGroupX25519MlKem768);
    std::erase(s.keyShares, kGroupX25519MlKem768);
  }
  return s;
}

// Firefox 120: no GREASE, a fixed order, delegated credentials and record_size_limit, finite
// field groups listed, X25519 and P-256 shares, a GREASE ECH at the end.
FingerprintSpec firefox(std::string name, bool postQuantum) {
  FingerprintSpec s;
  s.name = std::move(name);
  // The order is part of the fingerprint and must not be sorted. ChaCha20 stands second here,
  // ahead of AES-256, unlike in the Apple and Android lists.
  s.cipherSuites = {kAes128GcmSha256, kChacha20Poly1305Sha256, kAes256GcmSha384, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                    0xc030,           0xc00a,                  0xc009,           0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                    0x0035};
  // Entries of kind `fixed` carry their body as literal bytes. The lists for groups, key shares,
  // versions, signature schemes and ALPN are filled in separately below.
  s.extensions = {
      {K::serverName, kExtServerName},
      {K::fixed, kExtExtendedMasterSecret},
      {K::fixed, kExtRenegotiationInfo, {0x00}},
      {K::supportedGroups, kExtSupportedGroups},
      {K::fixed, kExtEcPointFormats, {0x01, 0x00}},
      {K::fixed, kExtSessionTicket},
      {K::alpn, kExtAlpn},
      {K::fixed, kExtStatusRequest, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {K::fixed, kExtDelegatedCredentials, {0x00, 0x08, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x02, 0x03}},
      {K::keyShare, kExtKeyShare},
      {K::supportedVersions, kExtSupportedVersions},
      {K::signatureAlgorithms, kExtSignatureAlgorithms},
      {K::fixed, kExtPskKeyExchangeModes, {0x01, 0x01}},
      {K::fixed, kExtRecordSizeLimit, {0x40, 0x01}},
      {K::greaseEch, kExtEncryptedClientHello},
  };
  s.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1, kGroupFfdhe2048, kGroupFfdhe3072};
  s.keyShares = {kGroupX25519, kGroupSecp256r1};
  // The hybrid group goes to the front of both lists, because TLS 1.3 wants the shares in the
  // order of the groups. The shares then read X25519MLKEM768, X25519, P-256.
  if (postQuantum) {
    s.groups.insert(s.groups.begin(), kGroupX25519MlKem768);
    s.keyShares.insert(s.keyShares.begin(), kGroupX25519MlKem768);
  }
  s.signatureSchemes = {kEcdsaSecp256r1Sha256, kEcdsaSecp384r1Sha384, kEcdsaSecp521r1Sha512, kRsaPssRsaeSha256,
                        kRsaPssRsaeSha384,     kRsaPssRsaeSha512,     kRsaPkcs1Sha256,       kRsaPkcs1Sha384,
                        kRsaPkcs1Sha512,       kEcdsaSha1,            kRsaPkcs1Sha1};
  s.versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  return s;
}

// Safari and iOS: GREASE without a shuffle, legacy CBC suites at the end, TLS 1.0 to 1.3 in
// supported_versions, RSA-PSS SHA-384 listed twice (as Apple's stack does), zlib certificate
// compression from iOS 15 on, the hybrid share from iOS 26 on.
FingerprintSpec apple(std::string name, bool modern) {
  FingerprintSpec s;
  s.name = std::move(name);
  // The older list is the modern one with six more suites set in between (0xc024, 0xc023, 0xc028,
  // 0xc027, 0x003d and 0x003c), 27 entries against 21. The others keep the same relative order.
  if (modern) {
    s.cipherSuites = {G,      kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256, 0xc02c, 0xc02b, 0xcca9,
                      0xc030, 0xc02f,           0xcca8,           0xc00a,                  0xc009, 0xc014, 0xc013,
                      0x009d, 0x009c,           0x0035,           0x002f,                  0xc008, 0xc012, 0x000a};
  } else {
    s.cipherSuites = {G,      kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256, 0xc02c, 0xc02b, 0xcca9,
                      0xc030, 0xc02f,           0xcca8,           0xc024,                  0xc023, 0xc00a, 0xc009,
                      0xc028, 0xc027,           0xc014,           0xc013,                  0x009d, 0x009c, 0x003d,
                      0x003c, 0x0035,           0x002f,           0xc008,                  0xc012, 0x000a};
  }
  // The GREASE entry here has an empty body and the one appended below has a single zero byte.
  // They are numbered 1 and 2; TLS does not allow the same extension type twice in a hello.
  s.extensions = {
      {K::grease, 0, {}, 1},
      {K::serverName, kExtServerName},
      {K::fixed, kExtExtendedMasterSecret},
      {K::fixed, kExtRenegotiationInfo, {0x00}},
      {K::supportedGroups, kExtSupportedGroups},
      {K::fixed, kExtEcPointFormats, {0x01, 0x00}},
      {K::alpn, kExtAlpn},
      {K::fixed, kExtStatusRequest, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {K::signatureAlgorithms, kExtSignatureAlgorithms},
      {K::fixed, kExtSct},
      {K::keyShare, kExtKeyShare},
      {K::fixed, kExtPskKeyExchangeModes, {0x01, 0x01}},
      {K::supportedVersions, kExtSupportedVersions},
  };
  // These appends continue the order of the list above: certificate compression if modern, then
  // the second GREASE entry, then padding at the very end.
  if (modern) s.extensions.push_back({K::fixed, kExtCompressCertificate, {0x02, 0x00, 0x01}});  // zlib
  s.extensions.push_back({K::grease, 0, {0x00}, 2});
  s.extensions.push_back({K::padding, kExtPadding});
  // The placeholder leads both the groups and the shares, so the GREASE share also has its group
  // in the list. In either branch the real shares follow the order of the groups.
  if (modern) {
    s.groups = {G, kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1};
    s.keyShares = {G, kGroupX25519MlKem768, kGroupX25519};
  } else {
    s.groups = {G, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1};
    s.keyShares = {G, kGroupX25519};
  }
  s.signatureSchemes = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,   kEcdsaSecp384r1Sha384,
                        kEcdsaSha1,            kRsaPssRsaeSha384, kRsaPssRsaeSha384, kRsaPkcs1Sha384,
                        kRsaPssRsaeSha512,     kRsaPkcs1Sha512,   kRsaPkcs1Sha1};
  s.versions = {G, kTls13, kTls12, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  s.padding = PaddingRule::boringSsl;
  return s;
}

// OkHttp on Android 11 (Conscrypt, a BoringSSL): no GREASE, no ALPS, X25519 share only.
FingerprintSpec android() {
  FingerprintSpec s;
  s.name = "android";
  s.cipherSuites = {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                    0xcca8,           0xc013,           0xc014,                  0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      {K::serverName, kExtServerName},
      {K::fixed, kExtExtendedMasterSecret},
      {K::fixed, kExtRenegotiationInfo, {0x00}},
      {K::supportedGroups, kExtSupportedGroups},
      {K::fixed, kExtEcPointFormats, {0x01, 0x00}},
      {K::fixed, kExtSessionTicket},
      {K::alpn, kExtAlpn},
      {K::signatureAlgorithms, kExtSignatureAlgorithms},
      {K::keyShare, kExtKeyShare},
      {K::fixed, kExtPskKeyExchangeModes, {0x01, 0x01}},
      {K::supportedVersions, kExtSupportedVersions},
      {K::padding, kExtPadding},
  };
  s.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  // A server that accepts only P-256 or P-384 finds no share it can use and has to ask for one
  // with a HelloRetryRequest.
  s.keyShares = {kGroupX25519};
  s.signatureSchemes = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256, kEcdsaSecp384r1Sha384,
                        kRsaPssRsaeSha384,     kRsaPkcs1Sha384,   kRsaPssRsaeSha512, kRsaPkcs1Sha512,
                        kRsaPkcs1Sha1};
  s.versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.padding = PaddingRule::boringSsl;
  return s;
}

template <class T>
void shuffled(std::vector<T>& v) {
  // A Fisher-Yates shuffle: each step swaps the last open place with one drawn from the open
  // places, itself included. Three elements take a draw below 3 and one below 2, so each of the 6
  // orders comes from one pair of draws. An empty or single-element vector is left as it is, and
  // randomBelow is never given 0.
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[randomBelow(i)]);
}

}  // namespace

// No browser at all: a random choice of suites, groups and extensions in random order, TLS
// 1.3 always offered and P-256 never the first share, so that nothing fixed identifies it.
FingerprintSpec randomizedFingerprint(std::string name, bool alpn) {
  FingerprintSpec s;
  s.name = std::move(name);
  // One draw decides GREASE for the suites, extensions, groups, shares and versions, so that the
  // lists agree with one another.
  bool grease = randomBelow(2) == 0;
  std::vector<std::uint16_t> tls13 = {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256};
  std::vector<std::uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                      0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // Shuffled apart so that the TLS 1.3 suites stay ahead of the older ones.
  shuffled(tls13);
  shuffled(tls12);
  // With 12 suites the draw is from 0 to 8, so 4 to 12 are kept. Cutting after the shuffle makes
  // the result a random subset and not always the head of the list. The list needs at least four
  // entries, or the argument would reach 0 or wrap around.
  tls12.resize(4 + randomBelow(tls12.size() - 3));
  if (grease) s.cipherSuites.push_back(G);
  s.cipherSuites.insert(s.cipherSuites.end(), tls13.begin(), tls13.end());
  s.cipherSuites.insert(s.cipherSuites.end(), tls12.begin(), tls12.end());

  // These are present in every draw. A TLS 1.3 handshake with a certificate depends on the groups,
  // signature algorithms, key share and versions, so they are not left to chance.
  s.extensions = {
      {K::serverName, kExtServerName},
      {K::supportedGroups, kExtSupportedGroups},
      {K::signatureAlgorithms, kExtSignatureAlgorithms},
      {K::keyShare, kExtKeyShare},
      {K::supportedVersions, kExtSupportedVersions},
      {K::fixed, kExtPskKeyExchangeModes, {0x01, 0x01}},
      {K::fixed, kExtEcPointFormats, {0x01, 0x00}},
  };
  // Goes with the assignment of `s.alpn` near the end: both depend on the same flag, so the
  // extension and its protocol list appear together or not at all.
  if (alpn) s.extensions.push_back({K::alpn, kExtAlpn});
  const ExtensionSpec optional[] = {
      {K::fixed, kExtExtendedMasterSecret},
      {K::fixed, kExtRenegotiationInfo, {0x00}},
      {K::fixed, kExtSessionTicket},
      {K::fixed, kExtStatusRequest, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {K::fixed, kExtSct},
      {K::fixed, kExtCompressCertificate, {0x02, 0x00, 0x02}},
      {K::fixed, kExtRecordSizeLimit, {0x40, 0x01}},
  };
  // Each entry has its own even draw, so the seven give 128 possible sets.
  for (const auto& e : optional)
    if (randomBelow(2) == 0) s.extensions.push_back(e);
  // Comes before GREASE and padding are added, so that those keep their places at the ends while
  // the others move freely.
  shuffled(s.extensions);
  if (grease) {
    s.extensions.insert(s.extensions.begin(), {K::grease, 0, {}, 1});
    s.extensions.push_back({K::grease, 0, {0x00}, 2});
  }
  // Appended after the shuffle, so when it is drawn it is the last entry, behind the trailing
  // GREASE. The rule below is set whether or not the extension was drawn.
  if (randomBelow(2) == 0) s.extensions.push_back({K::padding, kExtPadding});
  s.padding = PaddingRule::boringSsl;

  // The hybrid share never goes alone: a server without ML-KEM would answer with a
  // HelloRetryRequest, which REALITY refuses, and browsers always send X25519 beside it.
  if (randomBelow(2) == 0) {
    s.keyShares = {kGroupX25519MlKem768, kGroupX25519};
  } else {
    s.keyShares = {kGroupX25519};
    if (randomBelow(2) == 0) s.keyShares.push_back(kGroupSecp256r1);
  }
  // Starting from the shares puts each of them in the groups and in the same order, as TLS 1.3
  // requires. The loop then adds what is missing: a lone X25519 share gives X25519, P-256, P-384.
  s.groups = s.keyShares;
  for (auto g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1})
    if (std::find(s.groups.begin(), s.groups.end(), g) == s.groups.end()) s.groups.push_back(g);
  // Must follow the copy of the shares into the groups. Had the placeholder been in the shares
  // before that, the groups would receive it twice.
  if (grease) {
    s.groups.insert(s.groups.begin(), G);
    s.keyShares.insert(s.keyShares.begin(), G);
  }
  s.signatureSchemes = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,   kEcdsaSecp384r1Sha384,
                        kRsaPssRsaeSha384,     kRsaPkcs1Sha384,   kRsaPssRsaeSha512, kRsaPkcs1Sha512};
  shuffled(s.signatureSchemes);
  // Not shuffled: the highest version stays first among the real ones, with GREASE in front of it
  // when drawn.
  s.versions = {kTls13, kTls12};
  if (grease) s.versions.insert(s.versions.begin(), G);
  if (alpn) s.alpn = {"h2", "http/1.1"};
  return s;
}

namespace {

// "random" draws among these, as the reference client does among its list.
const char* const kRandomChoices[] = {"firefox_120", "firefox", "chrome_120", "chrome_131", "chrome",
                                      "ios",         "edge",    "safari",     "360",        "qq"};

// Keys are in lower case because fingerprintAlias looks them up by a lower-case name. Several may
// share one target, and a target has to be the name of a spec; "chrome" is the one that
// browserFingerprints does not return, since its caller passes that spec in.
const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> names = {
      {"hellochrome_auto", "chrome"},       {"hellochrome_133", "chrome"},   {"hellochrome_131", "chrome_131"},
      {"hellochrome_120", "chrome_120"},    {"hellofirefox_auto", "firefox"}, {"hellofirefox_148", "firefox"},
      {"hellofirefox_120", "firefox_120"},  {"hellosafari_auto", "safari"},  {"hellosafari_26_3", "safari"},
      {"helloios_auto", "ios"},             {"helloios_14", "ios"},          {"helloandroid_11_okhttp", "android"},
      {"helloedge_auto", "edge"},           {"helloedge_106", "edge"},       {"hello360_auto", "360"},
      {"hello360_11_0", "360"},             {"helloqq_auto", "qq"},          {"helloqq_11_1", "qq"},
      {"hellorandomized", "randomized"},    {"hellorandomizednoalpn", "randomizednoalpn"},
  };
  return names;
}

}  // namespace

std::vector<FingerprintSpec> browserFingerprints(const FingerprintSpec& chrome) {
  // The two randomized specs are drawn while this list is built, so they stay the same for as long
  // as the caller keeps the list. Calling again draws new ones.
  return {
      chromium(chrome, "chrome_131", {.shuffle = true, .greaseEch = true, .postQuantum = true}),
      chromium(chrome, "chrome_120", {.shuffle = true, .greaseEch = true}),
      chromium(chrome, "edge", {}),
      // 360 and QQ are Chromium of their era; what they change beyond it is not reproduced.
      chromium(chrome, "360", {}),
      chromium(chrome, "qq", {}),
      firefox("firefox", true),
      firefox("firefox_120", false),
      apple("safari", true),
      apple("ios", false),
      android(),
      randomizedFingerprint("randomized", true),
      randomizedFingerprint("randomizednoalpn", false),
  };
}

std::string fingerprintAlias(const std::string& lowerName) {
  if (lowerName == "random") {
    // The static makes the draw happen once per process: later uses of "random" get the same
    // browser, and C++ guarantees that concurrent first calls initialize it only once.
    static const std::string picked = kRandomChoices[randomBelow(std::size(kRandomChoices))];
    return picked;
  }
  auto it = aliases().find(lowerName);
  // A name that is no alias comes back unchanged, so "safari" stays "safari" and "hellochrome_120"
  // becomes "chrome_120". An unknown name passes through as well, and the caller has to notice it.
  return it == aliases().end() ? lowerName : it->second;
}

std::vector<std::string> fingerprintAliases() {
  // "random" is put in by hand because it is resolved by a draw and has no entry in the map. The
  // others follow in the map's sorted order.
  std::vector<std::string> out = {"random"};
  for (const auto& [name, target] : aliases()) out.push_back(name);
  return out;
}

}  // namespace quillon::core::tls13
