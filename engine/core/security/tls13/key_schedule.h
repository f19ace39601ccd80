#pragma once
// The TLS 1.3 key schedule (RFC 8446 §7) of one connection: secrets from the shared key and the
// transcript, record keys from secrets, Finished MACs and the key update of a direction.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/crypto/aead.h"
#include "core/crypto/digest.h"

namespace quillon::core::tls13 {

struct CipherSuite {
  std::uint16_t id = 0;
  crypto::AeadAlg aead = crypto::AeadAlg::aes128gcm;
  crypto::HashAlg hash = crypto::HashAlg::sha256;
};

// The suite of a TLS 1.3 code point; nullptr for others.
const CipherSuite* cipherSuite(std::uint16_t id);

using Secret = std::vector<unsigned char>;

struct TrafficKeys {
  std::vector<unsigned char> key;
  std::vector<unsigned char> iv;  // 12 bytes
};

Result<TrafficKeys> trafficKeys(const CipherSuite& suite, std::span<const unsigned char> secret);
// application_traffic_secret_N+1
Result<Secret> nextTrafficSecret(const CipherSuite& suite, std::span<const unsigned char> secret);
// verify_data of a Finished: HMAC(finished_key of `secret`, transcript hash).
Result<std::vector<unsigned char>> finishedMac(const CipherSuite& suite, std::span<const unsigned char> secret,
                                               std::span<const unsigned char> transcriptHash);

class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite) : suite_(suite) {}

  // From (EC)DHE and the hash of ClientHello..ServerHello.
  Status deriveHandshake(std::span<const unsigned char> sharedSecret, std::span<const unsigned char> helloHash);
  // From the hash of ClientHello..server Finished.
  Status deriveApplication(std::span<const unsigned char> serverFinishedHash);

  const Secret& clientHandshake() const { return clientHandshake_; }
  const Secret& serverHandshake() const { return serverHandshake_; }
  const Secret& clientApplication() const { return clientApplication_; }
  const Secret& serverApplication() const { return serverApplication_; }

 private:
  CipherSuite suite_;
  Secret handshakeSecret_;
  Secret clientHandshake_, serverHandshake_, clientApplication_, serverApplication_;
};

}  // namespace quillon::core::tls13
