/*
 * Owns one OpenSSL cipher context that holds the key schedule and the keystream position.
 * Encrypting and decrypting are the same XOR, so two ends with equal material and IV stay in step
 * only while they process the same number of bytes.
 */
#include "core/outbound/encryption/ctr_stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/crypto/blake3.h"

namespace quillon::core::encryption {

Result<CtrStream> CtrStream::create(std::span<const unsigned char> material, std::span<const unsigned char, 16> iv) {
  static constexpr std::string_view kContext = "VLESS";
  std::array<unsigned char, 32> key;
  crypto::blake3DeriveKey(std::span(reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size()), material,
                          key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The context keeps its own expanded key, so the local copy can be wiped right after, whether or
  // not this worked.
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return Error("vless encryption: AES-256-CTR unavailable");
  }
  return CtrStream(ctx);
}

// The source is left with null, which its destructor may free harmlessly but xorInPlace cannot
// use.
CtrStream::CtrStream(CtrStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

CtrStream& CtrStream::operator=(CtrStream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

CtrStream::~CtrStream() { EVP_CIPHER_CTX_free(ctx_); }

// Split points don't matter: 10 bytes and then 6 give the same output as 16 at once.
void CtrStream::xorInPlace(std::span<unsigned char> data) {
  if (data.empty()) return;
  int n = 0;
  // CTR never fails on an initialised context; a failure would leave data in the clear.
  if (EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(n) != data.size())
    std::abort();
}

}  // namespace quillon::core::encryption
