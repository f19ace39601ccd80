/*
 * Seals and opens single records with an AEAD cipher through OpenSSL's EVP. Creating a sealer or
 * opener keys a context once for one direction; each call then sets a nonce, feeds the additional
 * data, runs the body and finishes with the tag. Both sealing methods check their output size and
 * share one routine. The context is changed by every call, so one object must not be used by two
 * threads at once. Nonces come from the caller and are not tracked here, and under one key each
 * must be used for one record only.
 */
#include "core/crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <utility>

namespace quillon::core::crypto {

namespace {

const EVP_CIPHER* cipherOf(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::aes128gcm:
      return EVP_aes_128_gcm();
    case AeadAlg::aes256gcm:
      return EVP_aes_256_gcm();
    case AeadAlg::chacha20poly1305:
      return EVP_chacha20_poly1305();
  }
  // Reached only by a value outside the enum.
  return nullptr;
}

// A context with the key set and the IV length fixed; each record only sets its nonce.
Result<EVP_CIPHER_CTX*> keyedContext(AeadAlg alg, std::span<const unsigned char> key, bool encrypt) {
  // The cipher takes a bare key pointer and would read its full key size, so a short span has to
  // be refused here.
  if (key.size() != aeadKeySize(alg)) return Error("aead: bad key length");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Error("aead: no memory");
  // The order matters: the cipher is chosen first because the IV length is a setting of that
  // cipher, and the key goes in last. On success the caller owns the context and must free it.
  bool ok = EVP_CipherInit_ex(ctx, cipherOf(alg), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceSize), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return Error("aead: cannot set up the cipher");
  }
  return ctx;
}

// EVP takes lengths as int, so sizes are checked before the casts below.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::size_t aeadKeySize(AeadAlg alg) { return alg == AeadAlg::aes128gcm ? 16 : 32; }

Result<AeadSealer> AeadSealer::create(AeadAlg alg, std::span<const unsigned char> key) {
  auto ctx = keyedContext(alg, key, true);
  if (!ctx) return ctx.error();
  return AeadSealer(*ctx);
}

// The source is left with a null context, which EVP_CIPHER_CTX_free accepts, so its destructor
// does nothing.
AeadSealer::AeadSealer(AeadSealer&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
AeadSealer& AeadSealer::operator=(AeadSealer&& other) noexcept {
  // The old context moves to the other object and is freed when that one is destroyed.
  std::swap(ctx_, other.ctx_);
  return *this;
}
AeadSealer::~AeadSealer() { EVP_CIPHER_CTX_free(ctx_); }

Status AeadSealer::seal(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                        std::span<const unsigned char> plaintext, std::span<unsigned char> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return Error("aead: bad sizes");
  return sealParts(nonce, aad, plaintext, nullptr, out);
}

Status AeadSealer::sealWithTrailer(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                                   std::span<const unsigned char> plaintext, unsigned char trailer,
                                   std::span<unsigned char> out) {
  if (out.size() != plaintext.size() + 1 + kAeadTagSize) return Error("aead: bad sizes");
  return sealParts(nonce, aad, plaintext, &trailer, out);
}

Status AeadSealer::sealParts(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                             std::span<const unsigned char> plaintext, const unsigned char* trailer,
                             std::span<unsigned char> out) {
  // The callers have made out larger than plaintext, so checking out also covers the plaintext
  // length.
  if (nonce.size() != kAeadNonceSize || !fitsInt(out.size()) || !fitsInt(aad.size())) return Error("aead: bad sizes");
  // For 100 bytes of plaintext with a trailer, body is 101, the tag starts at offset 101 and out
  // is 117 bytes.
  const std::size_t body = plaintext.size() + (trailer ? 1 : 0);
  int n = 0, tail = 0;
  // Null cipher and key keep those already set; only the nonce changes.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return Error("aead: seal failed");
  // A null output marks the input as additional data, which is authenticated but not encrypted and
  // must come before the body.
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return Error("aead: seal failed");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx_, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return Error("aead: seal failed");
  // The trailer continues the same cipher stream, so the tag covers it too. It is written only
  // after the plaintext has been read, which keeps in-place sealing correct.
  if (trailer && EVP_EncryptUpdate(ctx_, out.data() + plaintext.size(), &n, trailer, 1) != 1)
    return Error("aead: seal failed");
  // The tag exists only once the final step has run, hence this order.
  if (EVP_EncryptFinal_ex(ctx_, out.data() + body, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), out.data() + body) != 1)
    return Error("aead: seal failed");
  return okStatus();
}

Result<AeadOpener> AeadOpener::create(AeadAlg alg, std::span<const unsigned char> key) {
  auto ctx = keyedContext(alg, key, false);
  if (!ctx) return ctx.error();
  return AeadOpener(*ctx);
}

AeadOpener::AeadOpener(AeadOpener&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
AeadOpener& AeadOpener::operator=(AeadOpener&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
AeadOpener::~AeadOpener() { EVP_CIPHER_CTX_free(ctx_); }

Status AeadOpener::open(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                        std::span<const unsigned char> sealed, std::span<unsigned char> out) {
  // The minimum size is tested before the subtraction, which would otherwise wrap around for input
  // shorter than a tag.
  if (nonce.size() != kAeadNonceSize || sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize ||
      !fitsInt(sealed.size()) || !fitsInt(aad.size()))
    return Error("aead: bad sizes");
  const std::size_t body = sealed.size() - kAeadTagSize;
  // The tag is read before decrypting: in place, the plaintext overwrites the ciphertext only.
  unsigned char tag[kAeadTagSize];
  for (std::size_t i = 0; i < kAeadTagSize; ++i) tag[i] = sealed[body + i];
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag) != 1)
    return Error("aead: open failed");
  if (!aad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return Error("aead: open failed");
  // Plaintext reaches out here, before the tag has been checked, so callers must not use it unless
  // the whole call succeeds.
  if (body > 0 && EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), static_cast<int>(body)) != 1)
    return Error("aead: open failed");
  // The final step compares the computed tag with the one set above; a wrong key, nonce,
  // additional data or altered byte shows up here.
  if (EVP_DecryptFinal_ex(ctx_, out.data() + body, &tail) != 1) return Error("aead: authentication failed");
  return okStatus();
}

}  // namespace quillon::core::crypto
