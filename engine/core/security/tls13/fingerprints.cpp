// The table of browser ClientHellos we reproduce.
#include <algorithm>
#include <cctype>

#include "core/security/tls13/browser_fingerprints.h"
#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/fingerprint.h"
#include "core/security/tls13/tls13_constants.h"

namespace quillon::core::tls13 {

namespace {

constexpr std::uint16_t G = kGreasePlaceholder;
using K = ExtensionKind;

// Chrome 133 (current Chrome): post-quantum hybrid first, no padding, ALPS on its new code point,
// GREASE ECH, and the extension order shuffled per connection.
FingerprintSpec chrome() {
  FingerprintSpec s;
  s.name = "chrome";
  s.cipherSuites = {G,      kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256,
                    0xc02b, 0xc02f,           0xc02c,           0xc030,
                    0xcca9, 0xcca8,           0xc013,           0xc014,
                    0x009c, 0x009d,           0x002f,           0x0035};
  s.extensions = {
      {K::grease, 0, {}, 1},
      {K::serverName, kExtServerName},
      {K::fixed, kExtExtendedMasterSecret},
      {K::fixed, kExtRenegotiationInfo, {0x00}},
      {K::supportedGroups, kExtSupportedGroups},
      {K::fixed, kExtEcPointFormats, {0x01, 0x00}},
      {K::fixed, kExtSessionTicket},
      {K::alpn, kExtAlpn},
      {K::fixed, kExtStatusRequest, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {K::signatureAlgorithms, kExtSignatureAlgorithms},
      {K::fixed, kExtSct},
      {K::keyShare, kExtKeyShare},
      {K::fixed, kExtPskKeyExchangeModes, {0x01, 0x01}},
      {K::supportedVersions, kExtSupportedVersions},
      {K::fixed, kExtCompressCertificate, {0x02, 0x00, 0x02}},  // brotli
      {K::applicationSettings, kExtApplicationSettings},
      {K::greaseEch, kExtEncryptedClientHello},
      {K::grease, 0, {0x00}, 2},
  };
  s.shuffleExtensions = true;
  s.groups = {G, kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  s.keyShares = {G, kGroupX25519MlKem768, kGroupX25519};
  s.signatureSchemes = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256,   kEcdsaSecp384r1Sha384,
                        kRsaPssRsaeSha384,     kRsaPkcs1Sha384,   kRsaPssRsaeSha512, kRsaPkcs1Sha512};
  s.versions = {G, kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.alpsProtocols = {"h2"};
  return s;
}

const std::vector<FingerprintSpec>& table() {
  static const std::vector<FingerprintSpec> specs = [] {
    std::vector<FingerprintSpec> all = {chrome()};
    for (auto& s : browserFingerprints(all.front())) all.push_back(std::move(s));
    return all;
  }();
  return specs;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

const FingerprintSpec* findFingerprint(const std::string& name) {
  std::string wanted = fingerprintAlias(name.empty() ? "chrome" : lower(name));
  for (const auto& s : table())
    if (s.name == wanted) return &s;
  return nullptr;
}

std::vector<std::string> fingerprintNames() {
  std::vector<std::string> out;
  for (const auto& s : table()) out.push_back(s.name);
  for (const auto& a : fingerprintAliases()) out.push_back(a);
  return out;
}

bool knownFingerprint(const std::string& fingerprint) { return findFingerprint(fingerprint) != nullptr; }

}  // namespace quillon::core::tls13
