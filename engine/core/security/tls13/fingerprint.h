#pragma once
// What a browser's ClientHello looks like, as data: one FingerprintSpec per "fingerprint" value.
// The builder (client_hello.cpp) turns a spec into bytes; adding a browser means adding a spec
// to the table in fingerprints.cpp.

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::core::tls13 {

// Stands for a GREASE value (RFC 8701) in cipher, group, key-share and version lists; each
// list gets its own value, drawn per hello.
inline constexpr std::uint16_t kGreasePlaceholder = 0x0a0a;

enum class ExtensionKind {
  fixed,                // `id` with `body` as given
  grease,               // a GREASE extension; `greaseSlot` 1 or 2 picks which value, `body` as given
  serverName,           // SNI; left out for an empty name or an IP literal
  supportedGroups,      // spec.groups
  keyShare,             // spec.keyShares, fresh keys
  signatureAlgorithms,  // spec.signatureSchemes
  alpn,                 // the protocols of the connection, else spec.alpn; left out when none
  supportedVersions,    // spec.versions
  applicationSettings,  // ALPS (`id` gives the code point) for spec.alpsProtocols that are offered
  greaseEch,            // an ECH extension with a random outer payload, as a browser without ECH sends it
  padding,              // spec.padding decides its length; left out when no padding is due
};

struct ExtensionSpec {
  ExtensionKind kind = ExtensionKind::fixed;
  std::uint16_t id = 0;
  std::vector<unsigned char> body = {};
  int greaseSlot = 0;
};

enum class PaddingRule {
  none,
  // BoringSSL's: a hello of 256..511 bytes is padded to 512 (old F5 devices hang on those sizes).
  boringSsl,
};

struct FingerprintSpec {
  std::string name;
  std::uint16_t recordVersion = 0x0301;  // of the record that carries the first hello
  std::vector<std::uint16_t> cipherSuites;
  std::vector<unsigned char> compressionMethods = {0};
  std::vector<ExtensionSpec> extensions;  // in order, before any shuffle
  // Chrome's permutation: every extension but GREASE, padding and pre_shared_key changes place.
  bool shuffleExtensions = false;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> keyShares;
  std::vector<std::uint16_t> signatureSchemes;
  std::vector<std::uint16_t> versions;
  std::vector<std::string> alpn;
  std::vector<std::string> alpsProtocols;
  PaddingRule padding = PaddingRule::none;
};

// The table entry of a fingerprint value (case-insensitive; "" is "chrome"), nullptr if unknown.
const FingerprintSpec* findFingerprint(const std::string& name);
// Every name findFingerprint knows.
std::vector<std::string> fingerprintNames();

}  // namespace quillon::core::tls13
