/*
 * Recomputes the keyed hash over the leaf's public key and compares it with the signature field;
 * an unreadable leaf is refused.
 */
#include "core/security/reality/certificate_check.h"

#include "core/crypto/hmac.h"

namespace quillon::core::reality {

bool isRealityCertificate(std::span<const unsigned char> leafDer, const AuthKey& authKey) {
  auto leaf = ed25519LeafOf(leafDer);
  if (!leaf) return false;
  auto expected = crypto::hmac(crypto::HashAlg::sha512, authKey, leaf->publicKey);
  return crypto::macEqual(expected, leaf->signature);
}

}  // namespace quillon::core::reality
