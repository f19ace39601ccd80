// Telling the REALITY server's certificate from any other: made here with OpenSSL the way the
// server makes it (Ed25519, the signature value replaced by an HMAC of the key).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <vector>

#include "core/security/reality/certificate_check.h"

namespace quillon::core::reality {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes selfSigned(const char* keyType) {
  const std::string type = keyType;
  EVP_PKEY* key = type == "EC"    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                  : type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, keyType);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Empty subject and issuer, as the REALITY server's certificate has.
  X509_NAME* name = X509_NAME_new();
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  EXPECT_GT(X509_sign(cert, key, std::string(keyType) == "ED25519" ? nullptr : EVP_sha256()), 0) << keyType;
  int n = i2d_X509(cert, nullptr);
  EXPECT_GT(n, 0) << keyType;
  if (n <= 0) return {};
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

// What the REALITY server does to its certificate: the last 64 bytes, the Ed25519 signature
// value, become HMAC-SHA512(auth key, public key).
Bytes realityCertificate(const AuthKey& authKey) {
  Bytes der = selfSigned("ED25519");
  auto leaf = ed25519LeafOf(der);
  EXPECT_TRUE(leaf);
  unsigned int len = 64;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), leaf->publicKey.data(), 32, der.data() + der.size() - 64, &len);
  return der;
}

AuthKey randomAuthKey() {
  AuthKey k{};
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

TEST(RealityCertificate, OnlyTheServersCertificateForThisSessionPasses) {
  const AuthKey key = randomAuthKey();
  const Bytes good = realityCertificate(key);
  ASSERT_TRUE(isRealityCertificate(good, key));

  Bytes flippedMac = good;
  flippedMac.back() ^= 0x01;
  Bytes flippedKey = good;
  auto leaf = ed25519LeafOf(good);
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->signature.size(), 64u);
  // The key sits right before the signature algorithm and signature at the end; change its last byte.
  auto keyAt = std::search(flippedKey.begin(), flippedKey.end(), leaf->publicKey.begin(), leaf->publicKey.end());
  ASSERT_NE(keyAt, flippedKey.end());
  keyAt[31] ^= 0x01;

  struct Case {
    const char* name;
    Bytes der;
    AuthKey key;
  };
  const Case rejected[] = {
      {"another session's key", good, randomAuthKey()},
      {"a flipped MAC bit", flippedMac, key},
      {"another public key under the same MAC", flippedKey, key},
      {"an honestly signed Ed25519 certificate", selfSigned("ED25519"), key},
      {"an ECDSA certificate", selfSigned("EC"), key},
      {"an RSA certificate", selfSigned("RSA"), key},
      {"no certificate", Bytes{}, key},
      {"cut short", Bytes(good.begin(), good.end() - 10), key},
      {"not DER", Bytes(300, 0x30), key},
  };
  for (const auto& c : rejected) EXPECT_FALSE(isRealityCertificate(c.der, c.key)) << c.name;
}

TEST(RealityCertificate, ReadsTheKeyAndSignatureOfEd25519CertificatesOnly) {
  Bytes der = selfSigned("ED25519");
  auto leaf = ed25519LeafOf(der);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->signature, Bytes(der.end() - 64, der.end()));
  EXPECT_FALSE(ed25519LeafOf(selfSigned("EC")));
  EXPECT_FALSE(ed25519LeafOf(selfSigned("RSA")));
}

}  // namespace
}  // namespace quillon::core::reality
