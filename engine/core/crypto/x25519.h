#pragma once
// X25519 (RFC 7748) key agreement on OpenSSL's EVP.

#include <array>
#include <span>

#include "base/result.h"

namespace quillon::core::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519Key = std::array<unsigned char, kX25519KeySize>;

struct X25519KeyPair {
  X25519Key privateKey{};
  X25519Key publicKey{};
};

X25519KeyPair x25519Generate();
X25519Key x25519PublicFromPrivate(std::span<const unsigned char, kX25519KeySize> privateKey);
// The shared secret; an all-zero result (the peer sent a low-order point) is refused.
Result<X25519Key> x25519Shared(std::span<const unsigned char, kX25519KeySize> privateKey,
                               std::span<const unsigned char> peerPublic);

}  // namespace quillon::core::crypto
