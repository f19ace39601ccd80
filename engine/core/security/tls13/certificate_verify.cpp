/*
 * Checks that the server holds the private key of the leaf certificate it sent, by verifying its
 * signature over the handshake transcript. One table of schemes drives both entry points: the
 * first decides whether a scheme is acceptable given what was offered, the second uses the same
 * row to match the key and set up the digest and padding. The second does not look at the offered
 * list, so a caller that cares about the offer must ask the first as well. Whether the certificate
 * itself is trusted is not decided here.
 */
#include "core/security/tls13/certificate_verify.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/security/tls13/tls13_constants.h"

namespace quillon::core::tls13 {

namespace {

struct SchemeInfo {
  std::uint16_t scheme;
  int keyType;            // EVP_PKEY_*
  const char* curve;      // ECDSA only
  const EVP_MD* (*md)();  // nullptr: the scheme hashes itself (Ed25519)
  bool pss;
};

// The result points into a static table and is never freed. Null means the scheme is refused, so
// adding a row here widens what both functions below accept.
const SchemeInfo* schemeInfo(std::uint16_t scheme) {
  static const SchemeInfo schemes[] = {
      {kRsaPssRsaeSha256, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
      {kRsaPssRsaeSha384, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
      {kRsaPssRsaeSha512, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
      {kEcdsaSecp256r1Sha256, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
      {kEcdsaSecp384r1Sha384, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
      {kEd25519, EVP_PKEY_ED25519, nullptr, nullptr, false},
  };
  for (const auto& s : schemes)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

}  // namespace

bool acceptedCertificateVerifyScheme(std::uint16_t scheme, const std::vector<std::uint16_t>& offered) {
  // Checked before the offer: a scheme that the hello lists but the table lacks is still refused.
  if (!schemeInfo(scheme)) return false;
  return scheme == kEd25519 || std::find(offered.begin(), offered.end(), scheme) != offered.end();
}

Status verifyCertificateVerify(std::span<const unsigned char> leafDer, std::uint16_t scheme,
                               std::span<const unsigned char> signature,
                               std::span<const unsigned char> transcriptHash) {
  const SchemeInfo* info = schemeInfo(scheme);
  if (!info) return Error("tls: server signed with a scheme that is not accepted");
  const unsigned char* p = leafDer.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leafDer.size()));
  if (!leaf) return Error("tls: cannot parse the server certificate");
  EVP_PKEY* key = X509_get_pubkey(leaf);
  // The key holds its own reference, so the certificate can go now.
  X509_free(leaf);
  if (!key) return Error("tls: cannot read the server certificate's key");

  Status result = okStatus();
  bool keyMatches = EVP_PKEY_get_base_id(key) == info->keyType;
  if (keyMatches && info->curve) {
    char group[64] = {};
    std::size_t n = 0;
    // In TLS 1.3 an ECDSA scheme fixes the curve too: a P-384 key with the secp256r1 scheme is
    // refused although both are EC.
    keyMatches = EVP_PKEY_get_group_name(key, group, sizeof group, &n) == 1 && std::strcmp(group, info->curve) == 0;
  }
  if (!keyMatches) {
    EVP_PKEY_free(key);
    return Error("tls: signature scheme does not match the server certificate's key");
  }

  // 64 spaces, the context string, a zero byte, the transcript hash.
  static const char context[] = "TLS 1.3, server CertificateVerify";
  std::vector<unsigned char> content(64, 0x20);
  content.insert(content.end(), context, context + sizeof context);  // with its terminating zero
  // With a 32-byte transcript hash the signed content is 64 + 34 + 32 = 130 bytes.
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and must not be freed separately.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, info->md ? info->md() : nullptr, nullptr, key) == 1;
  // RSA keys default to PKCS #1 v1.5 padding, so PSS has to be asked for. The salt is as long as
  // the digest, 32 bytes for SHA-256.
  if (ok && info->pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info->md()) == 1;
  // The one-shot call is needed because Ed25519 has no incremental form. Only 1 is success; zero
  // and negative results both count as a bad signature.
  if (ok) ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
  if (!ok) result = Error("tls: the server's CertificateVerify signature is invalid");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace quillon::core::tls13
