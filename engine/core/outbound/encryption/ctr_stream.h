#pragma once
// AES-256-CTR keystreams of VLESS encryption: the key is BLAKE3 derive_key("VLESS", material),
// the 16-byte IV the whole initial counter block. XORing runs on from where it stopped.

#include <span>

#include "base/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quillon::core::encryption {

class CtrStream {
 public:
  static Result<CtrStream> create(std::span<const unsigned char> material, std::span<const unsigned char, 16> iv);
  CtrStream(CtrStream&& other) noexcept;
  CtrStream& operator=(CtrStream&& other) noexcept;
  CtrStream(const CtrStream&) = delete;
  CtrStream& operator=(const CtrStream&) = delete;
  ~CtrStream();

  void xorInPlace(std::span<unsigned char> data);

 private:
  explicit CtrStream(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace quillon::core::encryption
