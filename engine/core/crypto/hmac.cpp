/*
 * Computes HMACs with OpenSSL, aborting on failure, and compares MACs.
 */
#include "core/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace quillon::core::crypto {

std::vector<unsigned char> hmac(HashAlg alg, std::span<const unsigned char> key, std::span<const unsigned char> data) {
  std::vector<unsigned char> out(hashSize(alg));
  unsigned int n = 0;
  // An empty span may have a null data pointer, so a dummy byte supplies a valid address with
  // length 0.
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : key.data();
  if (!HMAC(evpDigest(alg), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n)) std::abort();
  return out;
}

bool macEqual(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  // Sizes must match first, since the comparison reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillon::core::crypto
