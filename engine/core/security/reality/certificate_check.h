#pragma once
// How a REALITY client knows it reached the REALITY server and not the site it imitates: that
// server's throw-away certificate carries an Ed25519 key and, where its signature belongs,
// HMAC-SHA512(auth key, that key), which only a holder of the session's auth key can write.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/security/reality/session_id.h"

namespace quillon::core::reality {

struct Ed25519Leaf {
  std::array<unsigned char, 32> publicKey{};
  std::vector<unsigned char> signature;  // the certificate's signatureValue as it stands
};

// The Ed25519 key and signature value of a DER certificate; nothing for another key type or
// for bytes that are no certificate.
std::optional<Ed25519Leaf> ed25519LeafOf(std::span<const unsigned char> der);

// True when the leaf is the REALITY server's certificate for this session.
bool isRealityCertificate(std::span<const unsigned char> leafDer, const AuthKey& authKey);

}  // namespace quillon::core::reality
