#pragma once
// ECDH on the NIST curves P-256 (secp256r1) and P-384 (secp384r1) for TLS key shares:
// uncompressed points, big-endian scalars.

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"

namespace quillon::core::crypto {

enum class NistCurve { p256, p384 };

// 32 or 48 bytes; a point is 0x04 ‖ x ‖ y, one more than twice that.
std::size_t nistScalarSize(NistCurve curve);
inline std::size_t nistPointSize(NistCurve curve) { return 1 + 2 * nistScalarSize(curve); }

struct NistKeyPair {
  std::vector<unsigned char> privateKey;  // the scalar
  std::vector<unsigned char> publicKey;   // uncompressed point
};

NistKeyPair nistGenerate(NistCurve curve);
// The x coordinate of the shared point; a point off the curve is refused.
Result<std::vector<unsigned char>> nistShared(NistCurve curve, std::span<const unsigned char> privateKey,
                                              std::span<const unsigned char> peerPublic);

}  // namespace quillon::core::crypto
