/*
 * Computes SHA-2 digests through OpenSSL, sizing each output buffer with hashSize so that it
 * matches the algorithm evpDigest selects. IncrementalHash owns one EVP context, which its
 * constructors create or duplicate and its destructor frees. Library failures abort the process,
 * so callers get no error value to check.
 */
#include "core/crypto/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace quillon::core::crypto {

std::size_t hashSize(HashAlg alg) {
  switch (alg) {
    case HashAlg::sha256:
      return 32;
    case HashAlg::sha384:
      return 48;
    case HashAlg::sha512:
      return 64;
  }
  return 0;
}

const EVP_MD* evpDigest(HashAlg alg) {
  switch (alg) {
    case HashAlg::sha256:
      return EVP_sha256();
    case HashAlg::sha384:
      return EVP_sha384();
    case HashAlg::sha512:
      return EVP_sha512();
  }
  return nullptr;
}

std::vector<unsigned char> digest(HashAlg alg, std::span<const unsigned char> data) {
  std::vector<unsigned char> out(hashSize(alg));
  unsigned int n = 0;
  // Fails only when the library cannot allocate; nothing sensible remains to be done then.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, evpDigest(alg), nullptr) != 1) std::abort();
  return out;
}

namespace {

EVP_MD_CTX* newContext(HashAlg alg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, evpDigest(alg), nullptr) != 1) std::abort();
  return ctx;
}

EVP_MD_CTX* copyContext(const EVP_MD_CTX* from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_MD_CTX_copy_ex(ctx, from) != 1) std::abort();
  return ctx;
}

}  // namespace

IncrementalHash::IncrementalHash(HashAlg alg) : alg_(alg), ctx_(newContext(alg)) {}

IncrementalHash::IncrementalHash(const IncrementalHash& other) : alg_(other.alg_), ctx_(copyContext(other.ctx_)) {}

// Builds the duplicate before releasing the old context, and skips self-assignment, which would
// only copy and free for nothing.
IncrementalHash& IncrementalHash::operator=(const IncrementalHash& other) {
  if (this != &other) {
    EVP_MD_CTX* copy = copyContext(other.ctx_);
    EVP_MD_CTX_free(ctx_);
    ctx_ = copy;
    alg_ = other.alg_;
  }
  return *this;
}

// Leaves the source with a null context: it may be destroyed or assigned to, but must not be
// updated or read first.
IncrementalHash::IncrementalHash(IncrementalHash&& other) noexcept
    : alg_(other.alg_), ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swaps instead of freeing, so the previous context lives on in other until that object is
// destroyed or reassigned.
IncrementalHash& IncrementalHash::operator=(IncrementalHash&& other) noexcept {
  std::swap(alg_, other.alg_);
  std::swap(ctx_, other.ctx_);
  return *this;
}

IncrementalHash::~IncrementalHash() { EVP_MD_CTX_free(ctx_); }

void IncrementalHash::update(std::span<const unsigned char> data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
}

std::vector<unsigned char> IncrementalHash::current() const {
  // Finalizing ends a context, so the digest is taken from a duplicate and ctx_ can still accept
  // input.
  EVP_MD_CTX* copy = copyContext(ctx_);
  std::vector<unsigned char> out(hashSize(alg_));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(copy, out.data(), &n) != 1) std::abort();
  EVP_MD_CTX_free(copy);
  return out;
}

}  // namespace quillon::core::crypto
