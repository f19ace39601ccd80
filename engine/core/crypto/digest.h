#pragma once
// SHA-2 digests on OpenSSL's EVP: one-shot, and an incremental hash whose state can be copied
// (a TLS transcript is hashed at several points while it grows).

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace quillon::core::crypto {

enum class HashAlg { sha256, sha384, sha512 };

std::size_t hashSize(HashAlg alg);
const EVP_MD* evpDigest(HashAlg alg);

std::vector<unsigned char> digest(HashAlg alg, std::span<const unsigned char> data);

class IncrementalHash {
 public:
  explicit IncrementalHash(HashAlg alg);
  IncrementalHash(const IncrementalHash& other);
  IncrementalHash& operator=(const IncrementalHash& other);
  IncrementalHash(IncrementalHash&& other) noexcept;
  IncrementalHash& operator=(IncrementalHash&& other) noexcept;
  ~IncrementalHash();

  HashAlg alg() const { return alg_; }
  void update(std::span<const unsigned char> data);
  // The digest of everything so far; the hash goes on accepting input.
  std::vector<unsigned char> current() const;

 private:
  HashAlg alg_;
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace quillon::core::crypto
