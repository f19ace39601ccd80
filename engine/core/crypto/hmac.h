#pragma once
// HMAC over the SHA-2 digests (TLS 1.3 Finished, HKDF, REALITY's certificate signature).

#include <span>
#include <vector>

#include "core/crypto/digest.h"

namespace quillon::core::crypto {

std::vector<unsigned char> hmac(HashAlg alg, std::span<const unsigned char> key, std::span<const unsigned char> data);

// Compares two MACs in time independent of where they differ.
bool macEqual(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace quillon::core::crypto
