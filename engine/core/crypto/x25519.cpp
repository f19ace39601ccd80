/*
 * Generates X25519 keys and computes shared secrets from raw 32-byte strings, which become EVP
 * keys only for the length of a call. Failing randomness or key setup during generation aborts the
 * process, while a peer's unusable key is reported as an error.
 */
#include "core/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/crypto/evp_derive.h"

namespace quillon::core::crypto {

X25519KeyPair x25519Generate() {
  X25519KeyPair pair;
  // Any 32 random bytes will do as a private key, since X25519 itself fixes the bits it needs when
  // multiplying.
  if (RAND_bytes(pair.privateKey.data(), static_cast<int>(pair.privateKey.size())) != 1) std::abort();
  pair.publicKey = x25519PublicFromPrivate(pair.privateKey);
  return pair;
}

X25519Key x25519PublicFromPrivate(std::span<const unsigned char, kX25519KeySize> privateKey) {
  X25519Key out{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  std::size_t n = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1 || n != out.size()) std::abort();
  EVP_PKEY_free(key);
  return out;
}

Result<X25519Key> x25519Shared(std::span<const unsigned char, kX25519KeySize> privateKey,
                               std::span<const unsigned char> peerPublic) {
  // Only the peer's length is checked at run time; the private key's is fixed by its span type.
  if (peerPublic.size() != kX25519KeySize) return Error("x25519: bad public key length");
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  X25519Key out{};
  if (!deriveShared(mine, theirs, out)) return Error("x25519: key agreement failed");
  static const X25519Key zero{};
  // The comparison takes the same time wherever the bytes differ, so it does not reveal how much
  // of the secret is zero.
  if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0) return Error("x25519: peer key of low order");
  return out;
}

}  // namespace quillon::core::crypto
