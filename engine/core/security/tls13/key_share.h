#pragma once
// Key shares of the groups the client supports: fresh keys for a hello, the shared secret
// from the server's share.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/security/tls13/client_hello.h"

namespace quillon::core::tls13 {

struct OfferedShare {
  KeyShareSecret secret;
  std::vector<unsigned char> publicShare;  // the key_exchange bytes of the entry
};

// Whether this build can make shares of `group`.
bool groupSupported(std::uint16_t group);

Result<OfferedShare> makeKeyShare(std::uint16_t group);
// For X25519MLKEM768 the server's share is the ML-KEM ciphertext then its X25519 key; the
// secret is the ML-KEM secret then the X25519 secret.
Result<std::vector<unsigned char>> agreeKeyShare(const KeyShareSecret& secret,
                                                 std::span<const unsigned char> serverShare);

}  // namespace quillon::core::tls13
