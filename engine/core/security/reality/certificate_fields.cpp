/*
 * Parses a certificate with OpenSSL and copies out its key and signature, so the result outlives
 * the parsed object. The signature is not verified here.
 */
#include "core/security/reality/certificate_fields.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>

namespace quillon::core::reality {

std::optional<Ed25519Leaf> ed25519LeafOf(std::span<const unsigned char> der) {
  // d2i_X509 takes the length as a long, so a larger size must be refused before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return std::nullopt;
  std::optional<Ed25519Leaf> out;
  // The get0 calls lend pointers that belong to cert: they are not freed, and are valid only until
  // X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    Ed25519Leaf leaf;
    std::size_t n = leaf.publicKey.size();
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (EVP_PKEY_get_raw_public_key(key, leaf.publicKey.data(), &n) == 1 && n == leaf.publicKey.size() && signature) {
      const unsigned char* s = ASN1_STRING_get0_data(signature);
      leaf.signature.assign(s, s + ASN1_STRING_length(signature));
      out = std::move(leaf);
    }
  }
  X509_free(cert);
  return out;
}

}  // namespace quillon::core::reality
