#pragma once
// ECDH on NIST P-256 (secp256r1) for TLS key shares: uncompressed points, 32-byte scalars.

#include <array>
#include <span>
#include <vector>

#include "base/result.h"

namespace quillon::core::crypto {

inline constexpr std::size_t kP256PointSize = 65;   // 0x04 ‖ x ‖ y
inline constexpr std::size_t kP256ScalarSize = 32;

struct P256KeyPair {
  std::vector<unsigned char> privateKey;  // the scalar, big-endian, 32 bytes
  std::vector<unsigned char> publicKey;   // uncompressed point, 65 bytes
};

P256KeyPair p256Generate();
// The x coordinate of the shared point (32 bytes); a point off the curve is refused.
Result<std::vector<unsigned char>> p256Shared(std::span<const unsigned char> privateKey,
                                              std::span<const unsigned char> peerPublic);

}  // namespace quillon::core::crypto
