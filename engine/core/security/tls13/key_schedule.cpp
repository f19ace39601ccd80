#include "core/security/tls13/key_schedule.h"

#include "core/crypto/hkdf.h"
#include "core/crypto/hmac.h"
#include "core/security/tls13/tls13_constants.h"

namespace quillon::core::tls13 {

using crypto::hashSize;
using crypto::hkdfExpandLabel;
using crypto::hkdfExtract;

const CipherSuite* cipherSuite(std::uint16_t id) {
  static const CipherSuite suites[] = {
      {kAes128GcmSha256, crypto::AeadAlg::aes128gcm, crypto::HashAlg::sha256},
      {kAes256GcmSha384, crypto::AeadAlg::aes256gcm, crypto::HashAlg::sha384},
      {kChacha20Poly1305Sha256, crypto::AeadAlg::chacha20poly1305, crypto::HashAlg::sha256},
  };
  for (const auto& s : suites)
    if (s.id == id) return &s;
  return nullptr;
}

Result<TrafficKeys> trafficKeys(const CipherSuite& suite, std::span<const unsigned char> secret) {
  auto key = hkdfExpandLabel(suite.hash, secret, "key", {}, crypto::aeadKeySize(suite.aead));
  auto iv = hkdfExpandLabel(suite.hash, secret, "iv", {}, crypto::kAeadNonceSize);
  if (!key) return key.error();
  if (!iv) return iv.error();
  return TrafficKeys{std::move(*key), std::move(*iv)};
}

Result<Secret> nextTrafficSecret(const CipherSuite& suite, std::span<const unsigned char> secret) {
  return hkdfExpandLabel(suite.hash, secret, "traffic upd", {}, hashSize(suite.hash));
}

Result<std::vector<unsigned char>> finishedMac(const CipherSuite& suite, std::span<const unsigned char> secret,
                                               std::span<const unsigned char> transcriptHash) {
  auto key = hkdfExpandLabel(suite.hash, secret, "finished", {}, hashSize(suite.hash));
  if (!key) return key.error();
  return crypto::hmac(suite.hash, *key, transcriptHash);
}

namespace {

// Derive-Secret(secret, "derived", "")
Result<Secret> derivedSalt(const CipherSuite& suite, std::span<const unsigned char> secret) {
  auto emptyHash = crypto::digest(suite.hash, {});
  return hkdfExpandLabel(suite.hash, secret, "derived", emptyHash, hashSize(suite.hash));
}

}  // namespace

Status KeySchedule::deriveHandshake(std::span<const unsigned char> sharedSecret,
                                    std::span<const unsigned char> helloHash) {
  const std::size_t h = hashSize(suite_.hash);
  Secret zeros(h, 0);
  auto early = hkdfExtract(suite_.hash, {}, zeros);
  auto salt = derivedSalt(suite_, early);
  if (!salt) return salt.error();
  handshakeSecret_ = hkdfExtract(suite_.hash, *salt, sharedSecret);
  auto c = hkdfExpandLabel(suite_.hash, handshakeSecret_, "c hs traffic", helloHash, h);
  auto s = hkdfExpandLabel(suite_.hash, handshakeSecret_, "s hs traffic", helloHash, h);
  if (!c) return c.error();
  if (!s) return s.error();
  clientHandshake_ = std::move(*c);
  serverHandshake_ = std::move(*s);
  return okStatus();
}

Status KeySchedule::deriveApplication(std::span<const unsigned char> serverFinishedHash) {
  const std::size_t h = hashSize(suite_.hash);
  auto salt = derivedSalt(suite_, handshakeSecret_);
  if (!salt) return salt.error();
  Secret zeros(h, 0);
  auto master = hkdfExtract(suite_.hash, *salt, zeros);
  auto c = hkdfExpandLabel(suite_.hash, master, "c ap traffic", serverFinishedHash, h);
  auto s = hkdfExpandLabel(suite_.hash, master, "s ap traffic", serverFinishedHash, h);
  if (!c) return c.error();
  if (!s) return s.error();
  clientApplication_ = std::move(*c);
  serverApplication_ = std::move(*s);
  return okStatus();
}

}  // namespace quillon::core::tls13
