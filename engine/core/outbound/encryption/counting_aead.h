#pragma once
// The AEAD of VLESS encryption: its key is BLAKE3 derive_key(context, material), its nonce a
// 12-byte big-endian counter advanced before each use (the first is 00..01). A sealing under the
// explicit all-ones nonce leaves the counter alone.

#include <array>
#include <span>

#include "base/result.h"
#include "core/crypto/aead.h"

namespace quillon::core::encryption {

class CountingAead {
 public:
  static Result<CountingAead> create(crypto::AeadAlg alg, std::span<const unsigned char> context,
                                     std::span<const unsigned char> material);

  // out holds plaintext.size() + 16 bytes; it may be where plaintext is.
  Status seal(std::span<const unsigned char> plaintext, std::span<const unsigned char> aad, std::span<unsigned char> out);
  // out holds sealed.size() - 16 bytes; a bad tag is an error.
  Status open(std::span<const unsigned char> sealed, std::span<const unsigned char> aad, std::span<unsigned char> out);
  Status sealWithMaxNonce(std::span<const unsigned char> plaintext, std::span<unsigned char> out);
  Status openWithMaxNonce(std::span<const unsigned char> sealed, std::span<unsigned char> out);

  // Whether the last counted nonce was the wrapped all-zero one: the key must be replaced.
  bool wrapped() const { return wrapped_; }

 private:
  CountingAead(crypto::AeadSealer sealer, crypto::AeadOpener opener)
      : sealer_(std::move(sealer)), opener_(std::move(opener)) {}
  void advance();

  crypto::AeadSealer sealer_;
  crypto::AeadOpener opener_;
  std::array<unsigned char, crypto::kAeadNonceSize> nonce_{};
  bool wrapped_ = false;
};

// AES-256-GCM where the processor has AES instructions, else ChaCha20-Poly1305.
crypto::AeadAlg preferredAead();

}  // namespace quillon::core::encryption
