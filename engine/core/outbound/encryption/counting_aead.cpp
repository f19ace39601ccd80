/*
 * Wraps a sealer and an opener under one derived key, with one nonce counter that seal() and
 * open() both advance. The peer must therefore make the matching calls in the same order, or its
 * nonces no longer agree. The max-nonce calls stay outside that count.
 */
#include "core/outbound/encryption/counting_aead.h"

#include <openssl/crypto.h>

#include "core/crypto/blake3.h"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace quillon::core::encryption {

Result<CountingAead> CountingAead::create(crypto::AeadAlg alg, std::span<const unsigned char> context,
                                          std::span<const unsigned char> material) {
  std::array<unsigned char, 32> key;
  crypto::blake3DeriveKey(context, material, key);
  auto sealer = crypto::AeadSealer::create(alg, key);
  auto opener = crypto::AeadOpener::create(alg, key);
  // Wiped before the results are checked, so the error returns leave no key on the stack either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealer) return sealer.error();
  if (!opener) return opener.error();
  return CountingAead(std::move(*sealer), std::move(*opener));
}

// Adds one from the last byte, carrying while a byte rolls over: 00 ff becomes 01 00. wrapped_ is
// recomputed each time, so a caller must look at it after every counted call.
void CountingAead::advance() {
  for (std::size_t i = nonce_.size(); i-- > 0;)
    if (++nonce_[i] != 0) break;
  bool zero = true;
  for (unsigned char b : nonce_) zero = zero && b == 0;
  wrapped_ = zero;
}

Status CountingAead::seal(std::span<const unsigned char> plaintext, std::span<const unsigned char> aad,
                          std::span<unsigned char> out) {
  // The counter moves even if the cipher call then fails.
  advance();
  return sealer_.seal(nonce_, aad, plaintext, out);
}

Status CountingAead::open(std::span<const unsigned char> sealed, std::span<const unsigned char> aad,
                          std::span<unsigned char> out) {
  advance();
  return opener_.open(nonce_, aad, sealed, out);
}

namespace {
constexpr std::array<unsigned char, crypto::kAeadNonceSize> kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
}

Status CountingAead::sealWithMaxNonce(std::span<const unsigned char> plaintext, std::span<unsigned char> out) {
  return sealer_.seal(kMaxNonce, {}, plaintext, out);
}

Status CountingAead::openWithMaxNonce(std::span<const unsigned char> sealed, std::span<unsigned char> out) {
  return opener_.open(kMaxNonce, {}, sealed, out);
}

crypto::AeadAlg preferredAead() {
#if defined(__x86_64__) || defined(__i386__)
  // GCM needs carry-less multiplication for its tag as well as AES, so both are required. The
  // static keeps the first result.
  static const bool hardware = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  static const bool hardware = (getauxval(AT_HWCAP) & HWCAP_AES) != 0 && (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
  static const bool hardware = false;
#endif
  return hardware ? crypto::AeadAlg::aes256gcm : crypto::AeadAlg::chacha20poly1305;
}

}  // namespace quillon::core::encryption
