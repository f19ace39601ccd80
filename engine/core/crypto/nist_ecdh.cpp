/*
 * Makes key pairs and computes shared secrets on the two curves through OpenSSL's EVP interface.
 * Generation exports the scalar and point as byte strings, so callers never hold an OpenSSL
 * object. Agreement goes the other way: each side's bytes are checked against the curve's sizes,
 * keyFrom rebuilds them into EVP keys, and deriveShared combines the two. A failure while
 * generating aborts the process, whereas unusable input to agreement comes back as an error.
 */
#include "core/crypto/nist_ecdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdlib>

#include "core/crypto/evp_derive.h"

namespace quillon::core::crypto {

namespace {

// Writable arrays, because EVP_PKEY_Q_keygen reads the group name as a plain char* from its
// variadic arguments.
char kP256[] = "prime256v1";
char kP384[] = "secp384r1";

char* groupName(NistCurve curve) { return curve == NistCurve::p256 ? kP256 : kP384; }

// A key from its parts: the scalar (private side) or the point (public side).
EVP_PKEY* keyFrom(NistCurve curve, std::span<const unsigned char> scalar, std::span<const unsigned char> point) {
  // Each step runs only if the one before it succeeded, and every path falls through to the frees
  // below, which accept null. A failure therefore shows up as a null key.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0) == 1;
  if (ok && !scalar.empty()) {
    priv = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    ok = priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1;
  }
  if (ok && !point.empty())
    ok = OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
  // The builder holds only references to the scalar and point until this call copies them, so priv
  // has to outlive it.
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  if (params) ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // Wipes the scalar before releasing it, unlike a plain BN_free.
  BN_clear_free(priv);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

std::size_t nistScalarSize(NistCurve curve) { return curve == NistCurve::p256 ? 32 : 48; }

NistKeyPair nistGenerate(NistCurve curve) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(curve));
  if (!key) std::abort();
  const std::size_t scalar = nistScalarSize(curve);
  NistKeyPair pair;
  BIGNUM* priv = nullptr;
  pair.publicKey.resize(nistPointSize(curve));
  pair.privateKey.resize(scalar);
  std::size_t n = 0;
  // The padded export keeps the scalar at full width: a P-256 scalar with a zero top byte still
  // fills 32 bytes, and nistShared rejects any other length.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 ||
      BN_bn2binpad(priv, pair.privateKey.data(), static_cast<int>(scalar)) != static_cast<int>(scalar) ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pair.publicKey.data(), pair.publicKey.size(), &n) !=
          1 ||
      n != pair.publicKey.size())
    std::abort();
  BN_clear_free(priv);
  EVP_PKEY_free(key);
  return pair;
}

Result<std::vector<unsigned char>> nistShared(NistCurve curve, std::span<const unsigned char> privateKey,
                                              std::span<const unsigned char> peerPublic) {
  if (privateKey.size() != nistScalarSize(curve)) return Error("ecdh: bad private key");
  // The size test comes first, so the read of byte 0 never touches an empty span.
  if (peerPublic.size() != nistPointSize(curve) || peerPublic[0] != 0x04) return Error("ecdh: bad public key");
  EVP_PKEY* mine = keyFrom(curve, privateKey, {});
  EVP_PKEY* theirs = keyFrom(curve, {}, peerPublic);
  std::vector<unsigned char> out(nistScalarSize(curve));
  if (!deriveShared(mine, theirs, out)) return Error("ecdh: key agreement failed");
  return out;
}

}  // namespace quillon::core::crypto
