#pragma once
// Key agreement between two EVP keys of the same kind, shared by the ECDH wrappers.

#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace quillon::core::crypto {

// Derives exactly out.size() bytes; false on any failure (a peer key the library refuses
// included). Takes ownership of both keys, null ones allowed.
bool deriveShared(EVP_PKEY* mine, EVP_PKEY* theirs, std::span<unsigned char> out);

}  // namespace quillon::core::crypto
