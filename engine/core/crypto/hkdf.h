/*
 * Derives keys in two stages: extraction condenses input keying material into a pseudorandom key
 * of one hash length, and expansion stretches such a key to the requested size. The label variant
 * expects a secret that is already suitable as an HMAC key and performs no extraction. Functions
 * that expand return a Result because the requested length can be refused.
 */
#pragma once
// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 §7.1).

#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/crypto/digest.h"

namespace quillon::core::crypto {

// An empty salt is accepted; the returned bytes serve as prk for hkdfExpand.
std::vector<unsigned char> hkdfExtract(HashAlg alg, std::span<const unsigned char> salt,
                                       std::span<const unsigned char> ikm);
// `length` at most 255 hash lengths.
Result<std::vector<unsigned char>> hkdfExpand(HashAlg alg, std::span<const unsigned char> prk,
                                              std::span<const unsigned char> info, std::size_t length);
// Extract, then expand.
Result<std::vector<unsigned char>> hkdf(HashAlg alg, std::span<const unsigned char> ikm,
                                        std::span<const unsigned char> salt, std::span<const unsigned char> info,
                                        std::size_t length);
// HKDF-Expand(secret, HkdfLabel{length, "tls13 " + label, context}, length).
Result<std::vector<unsigned char>> hkdfExpandLabel(HashAlg alg, std::span<const unsigned char> secret,
                                                   std::string_view label, std::span<const unsigned char> context,
                                                   std::size_t length);

}  // namespace quillon::core::crypto
