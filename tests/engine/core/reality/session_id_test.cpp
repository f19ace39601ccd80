// The sealed session id: a case computed by hand with an independent implementation, and
// fresh cases opened the way the server opens them, with its private key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/security/reality/session_id.h"

namespace quillon::core::reality {
namespace {

using Bytes = std::vector<unsigned char>;

// A minimal ClientHello: header, version, random 00..1f, a 32-byte session id, a cipher list
// and one extension, so that the AAD covers bytes on both sides of the session id.
Bytes handMadeHello() {
  Bytes m = {0x01, 0x00, 0x00, 0x51, 0x03, 0x03};
  for (int i = 0; i < 32; ++i) m.push_back(static_cast<unsigned char>(i));
  m.push_back(0x20);
  for (int i = 0; i < 32; ++i) m.push_back(0xee);  // whatever stood there before is zeroed first
  for (unsigned char b : {0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00, 0x06, 0x00, 0x33, 0x00, 0x02, 0xab, 0xcd}) m.push_back(b);
  return m;
}

std::array<unsigned char, 32> counting(unsigned char from) {
  std::array<unsigned char, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(from + i);
  return a;
}

tls13::KeyShareSecret share(std::uint16_t group, const std::array<unsigned char, 32>& x25519Private) {
  tls13::KeyShareSecret s;
  s.group = group;
  s.x25519Private = x25519Private;
  return s;
}

// Computed with Python's cryptography package (X25519, HKDF-SHA256, AESGCM) from client key
// 40..5f, server key 60..7f, time 0x65000000, shortId aa1234, version 26.7.28.
TEST(RealitySessionId, MatchesAHandComputedCase) {
  const ServerPublicKey serverPublic = {0x67, 0x5d, 0xd5, 0x74, 0xed, 0x77, 0x89, 0x31, 0x0b, 0x3d, 0x2e,
                                        0x76, 0x81, 0xf3, 0x79, 0x0b, 0x46, 0x6c, 0x77, 0x3b, 0x15, 0x21,
                                        0xfe, 0xcf, 0x36, 0x57, 0x79, 0x58, 0x37, 0x1e, 0xa5, 0x2f};
  const AuthKey expectedKey = {0xc2, 0x41, 0xd7, 0x7a, 0x38, 0x37, 0xc4, 0x24, 0x2b, 0x75, 0xc8, 0x92, 0xcd, 0x72, 0xdf, 0x5e,
                               0x8d, 0x5d, 0x74, 0x17, 0xad, 0x6f, 0x12, 0x97, 0xca, 0x9d, 0xd0, 0x17, 0x68, 0xdc, 0xee, 0xe0};
  const Bytes expectedSealed = {0xb8, 0x97, 0x08, 0xcb, 0xc8, 0x5e, 0xd1, 0x6d, 0x79, 0x92, 0x67, 0x2d, 0xe5, 0x46, 0xb5, 0xcf,
                                0x9a, 0x6a, 0xc1, 0x4f, 0xef, 0x95, 0xf7, 0x82, 0xc4, 0xaa, 0x3e, 0xd4, 0x34, 0xe7, 0x3d, 0x96};
  tls13::BuiltHello hello;
  hello.message = handMadeHello();
  hello.keyShares = {share(tls13::kGroupX25519, counting(0x40))};
  const Bytes before = hello.message;
  auto key = sealSessionId(hello, serverPublic, {0xaa, 0x12, 0x34, 0, 0, 0, 0, 0}, 0x65000000u);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, expectedKey);
  EXPECT_EQ(Bytes(hello.message.begin() + 39, hello.message.begin() + 71), expectedSealed);
  // Nothing else of the message moved.
  ASSERT_EQ(hello.message.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 39, hello.message.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 71, before.end(), hello.message.begin() + 71));
}

// The server's side, on OpenSSL alone: X25519 with its private key, HKDF, AES-256-GCM open
// with the session id zeroed as AAD. The plaintext, or nothing when it does not open.
std::optional<Bytes> serverOpens(const Bytes& message, const std::array<unsigned char, 32>& serverPrivate,
                                 const std::array<unsigned char, 32>& clientPublic) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, serverPrivate.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, clientPublic.data(), 32);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine, nullptr);
  unsigned char shared[32];
  std::size_t sharedLen = sizeof shared;
  bool ok = EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, theirs) == 1 &&
            EVP_PKEY_derive(dctx, shared, &sharedLen) == 1;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!ok) return std::nullopt;

  const unsigned char* random = message.data() + 6;
  unsigned char key[32];
  std::size_t keyLen = sizeof key;
  EVP_PKEY_CTX* hctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ok = EVP_PKEY_derive_init(hctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(hctx, EVP_sha256()) == 1 &&
       EVP_PKEY_CTX_set1_hkdf_salt(hctx, random, 20) == 1 && EVP_PKEY_CTX_set1_hkdf_key(hctx, shared, 32) == 1 &&
       EVP_PKEY_CTX_add1_hkdf_info(hctx, reinterpret_cast<const unsigned char*>("REALITY"), 7) == 1 &&
       EVP_PKEY_derive(hctx, key, &keyLen) == 1;
  EVP_PKEY_CTX_free(hctx);
  if (!ok) return std::nullopt;

  Bytes aad = message;
  std::fill(aad.begin() + 39, aad.begin() + 71, 0);
  Bytes plain(16);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, random + 20) == 1 &&
       EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
       EVP_DecryptUpdate(c, plain.data(), &n, message.data() + 39, 16) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(message.data() + 55)) == 1 &&
       EVP_DecryptFinal_ex(c, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return plain;
}

std::array<unsigned char, 32> randomKey() {
  std::array<unsigned char, 32> k{};
  RAND_bytes(k.data(), 32);
  return k;
}

std::array<unsigned char, 32> publicOf(const std::array<unsigned char, 32>& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  std::array<unsigned char, 32> pub{};
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

// The server pairs its key with the standalone X25519 share when there is one, else with the
// X25519 half of the hybrid share; a browser's two shares have different keys.
TEST(RealitySessionId, OpensWithTheServerKeyAndTheShareTheServerPicks) {
  auto serverPrivate = randomKey();
  auto serverPublic = publicOf(serverPrivate);
  auto hybridKey = randomKey();
  auto x25519Key = randomKey();
  struct Case {
    const char* name;
    std::vector<tls13::KeyShareSecret> shares;
    std::array<unsigned char, 32> used, unused;
  };
  tls13::KeyShareSecret p256;
  p256.group = tls13::kGroupSecp256r1;
  const Case cases[] = {
      {"hybrid then x25519", {share(tls13::kGroupX25519MlKem768, hybridKey), share(tls13::kGroupX25519, x25519Key)}, x25519Key, hybridKey},
      {"x25519 then hybrid", {share(tls13::kGroupX25519, x25519Key), share(tls13::kGroupX25519MlKem768, hybridKey)}, x25519Key, hybridKey},
      {"hybrid only", {share(tls13::kGroupX25519MlKem768, hybridKey)}, hybridKey, x25519Key},
      {"p256 then x25519", {p256, share(tls13::kGroupX25519, x25519Key)}, x25519Key, hybridKey},
  };
  const ShortId shortId = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls13::BuiltHello hello;
    hello.message = handMadeHello();
    RAND_bytes(hello.message.data() + 6, 32);
    hello.keyShares = c.shares;
    auto key = sealSessionId(hello, serverPublic, shortId, 1766000000u);
    ASSERT_TRUE(key) << key.error().text();
    auto plain = serverOpens(hello.message, serverPrivate, publicOf(c.used));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (Bytes{26, 7, 28, 0, 0x69, 0x43, 0x05, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(serverOpens(hello.message, serverPrivate, publicOf(c.unused)));
    // A byte changed anywhere in the hello after sealing and the server cannot open it.
    for (std::size_t at : {std::size_t(0), std::size_t(10), std::size_t(38), std::size_t(75), hello.message.size() - 1}) {
      auto tampered = hello.message;
      tampered[at] ^= 1;
      EXPECT_FALSE(serverOpens(tampered, serverPrivate, publicOf(c.used))) << at;
    }
    EXPECT_FALSE(serverOpens(hello.message, randomKey(), publicOf(c.used)));
  }
}

TEST(RealitySessionId, RefusesHellosItCannotSeal) {
  const ServerPublicKey serverPublic = publicOf(randomKey());
  struct Case {
    const char* name;
    Bytes message;
    std::vector<tls13::KeyShareSecret> shares;
    std::string error;
  };
  tls13::KeyShareSecret p256;
  p256.group = tls13::kGroupSecp256r1;
  Bytes shortSid = handMadeHello();
  shortSid[38] = 16;
  const Case cases[] = {
      {"no x25519 share", handMadeHello(), {p256}, "REALITY: the ClientHello has no X25519 key share"},
      {"no shares", handMadeHello(), {}, "REALITY: the ClientHello has no X25519 key share"},
      {"too short", Bytes(50, 1), {share(tls13::kGroupX25519, randomKey())}, "REALITY: the ClientHello has no 32-byte session id"},
      {"session id of 16", shortSid, {share(tls13::kGroupX25519, randomKey())}, "REALITY: the ClientHello has no 32-byte session id"},
  };
  for (const auto& c : cases) {
    tls13::BuiltHello hello;
    hello.message = c.message;
    hello.keyShares = c.shares;
    auto r = sealSessionId(hello, serverPublic, {}, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(hello.message, c.message) << c.name;
  }
  // A low-order server key (all zeros) gives an all-zero secret, which is refused.
  tls13::BuiltHello hello;
  hello.message = handMadeHello();
  hello.keyShares = {share(tls13::kGroupX25519, randomKey())};
  auto r = sealSessionId(hello, ServerPublicKey{}, {}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "REALITY: bad server public key");
}

}  // namespace
}  // namespace quillon::core::reality
