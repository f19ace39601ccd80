#pragma once
// AEAD on OpenSSL's EVP: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305, with 12-byte nonces and
// 16-byte tags. One cipher context per direction keeps its key schedule: a record costs an IV
// set and the cipher, no allocation.

#include <cstddef>
#include <span>

#include "base/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quillon::core::crypto {

enum class AeadAlg { aes128gcm, aes256gcm, chacha20poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

std::size_t aeadKeySize(AeadAlg alg);

class AeadSealer {
 public:
  static Result<AeadSealer> create(AeadAlg alg, std::span<const unsigned char> key);
  AeadSealer(AeadSealer&& other) noexcept;
  AeadSealer& operator=(AeadSealer&& other) noexcept;
  AeadSealer(const AeadSealer&) = delete;
  AeadSealer& operator=(const AeadSealer&) = delete;
  ~AeadSealer();

  // Writes ciphertext ‖ tag into `out` (plaintext size + 16 bytes). `out` may start where
  // `plaintext` does (in place).
  Status seal(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
              std::span<const unsigned char> plaintext, std::span<unsigned char> out);
  // Seals plaintext ‖ trailer without first copying them together (a TLS 1.3 record's content
  // type follows its data); `out` is plaintext size + 1 + 16 bytes and may start at `plaintext`.
  Status sealWithTrailer(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                         std::span<const unsigned char> plaintext, unsigned char trailer, std::span<unsigned char> out);

 private:
  explicit AeadSealer(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  Status sealParts(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
                   std::span<const unsigned char> plaintext, const unsigned char* trailer,
                   std::span<unsigned char> out);
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class AeadOpener {
 public:
  static Result<AeadOpener> create(AeadAlg alg, std::span<const unsigned char> key);
  AeadOpener(AeadOpener&& other) noexcept;
  AeadOpener& operator=(AeadOpener&& other) noexcept;
  AeadOpener(const AeadOpener&) = delete;
  AeadOpener& operator=(const AeadOpener&) = delete;
  ~AeadOpener();

  // Checks the tag at the end of `sealed` and writes the plaintext (sealed size - 16 bytes)
  // into `out`, which may start where `sealed` does. A failed check is an error and `out`
  // holds nothing of use.
  Status open(std::span<const unsigned char> nonce, std::span<const unsigned char> aad,
              std::span<const unsigned char> sealed, std::span<unsigned char> out);

 private:
  explicit AeadOpener(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace quillon::core::crypto
