#pragma once
// The first flight of our TLS 1.3 client: a ClientHello built to a browser's layout
// ("fingerprint"), with the secrets of its key shares kept for the handshake. REALITY rewrites
// the session id of the built message before it is sent; the handshake takes the message as
// it finally stands into its transcript.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::core::tls13 {

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr std::uint16_t kGroupX25519MlKem768 = 0x11ec;

// Where the 32 session-id bytes sit in the handshake message (type byte first).
inline constexpr std::size_t kSessionIdOffset = 39;

struct KeyShareSecret {
  std::uint16_t group = 0;
  std::array<unsigned char, 32> x25519Private{};      // X25519, and the X25519 half of the hybrid
  std::vector<unsigned char> mlkemDecapsulationKey;   // X25519MLKEM768 only
  std::vector<unsigned char> p256Private;              // secp256r1 only (DER-free scalar, 32 bytes)
  std::vector<unsigned char> p384Private;              // secp384r1 only (48 bytes)
};

struct HelloParams {
  std::string serverName;                // sent as SNI unless empty or an IP literal
  std::vector<std::string> alpn;         // empty: the fingerprint's own list
  std::string fingerprint = "chrome";    // a value of "fingerprint"
};

struct BuiltHello {
  std::vector<unsigned char> message;     // the handshake message, 4-byte header included
  std::array<unsigned char, 32> random{};
  std::vector<KeyShareSecret> keyShares;  // one per key_share entry sent (GREASE excluded)
  std::vector<std::uint16_t> cipherSuites;      // TLS 1.3 suites offered, GREASE excluded
  std::vector<std::uint16_t> signatureSchemes;  // as offered
  std::vector<std::string> alpn;                // as offered
};

// Builds the ClientHello for a fingerprint; an unknown fingerprint is an error that names it.
Result<BuiltHello> buildClientHello(const HelloParams& params);

// Whether a fingerprint value is one we can build ("" counts as "chrome").
bool knownFingerprint(const std::string& fingerprint);

}  // namespace quillon::core::tls13
