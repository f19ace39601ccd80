/*
 * Runs an OpenSSL key agreement and frees both keys on success and failure alike.
 */
#include "core/crypto/evp_derive.h"

#include <openssl/evp.h>

namespace quillon::core::crypto {

bool deriveShared(EVP_PKEY* mine, EVP_PKEY* theirs, std::span<unsigned char> out) {
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::size_t n = out.size();
  // n enters as the buffer size and returns the length written, so a shorter secret fails.
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  return ok;
}

}  // namespace quillon::core::crypto
