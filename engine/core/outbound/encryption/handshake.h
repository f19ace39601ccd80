#pragma once
// The client's side of the VLESS encryption handshake, as bytes in and bytes out (the stream
// does the I/O): the relays that authenticate the server by its long-term keys, the 1-RTT hello
// with a fresh ML-KEM-768 + X25519 share, the server's answer, and the 0-RTT prefix that reuses
// a ticket's key.

#include <array>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/crypto/mlkem768.h"
#include "core/crypto/x25519.h"
#include "core/outbound/encryption/counting_aead.h"
#include "core/outbound/encryption/encryption_config.h"
#include "core/outbound/encryption/padding.h"
#include "core/outbound/encryption/record.h"

namespace quillon::core::encryption {

inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kTicketSize = 16;
inline constexpr std::size_t kPfsPublicSize = crypto::kMlKem768EncapsulationKeySize + 32;    // 1216
inline constexpr std::size_t kServerPfsSize = crypto::kMlKem768CiphertextSize + 32;          // 1120
inline constexpr std::size_t kServerHelloSize = (kServerPfsSize + kTagSize) + (kTicketSize + kTagSize) + (2 + kTagSize);
inline constexpr std::size_t kServerRandomSize = 16;

using Iv = std::array<unsigned char, kIvSize>;
using Ticket = std::array<unsigned char, kTicketSize>;
using PfsKey = std::array<unsigned char, 64>;
using UnitedKey = std::array<unsigned char, 96>;  // pfsKey ‖ nfsKey

// iv ‖ relays, and the key they agree on with the last server key.
struct Relays {
  Iv iv{};
  std::vector<unsigned char> bytes;  // iv ‖ relays
  std::array<unsigned char, 32> nfsKey{};
};
Result<Relays> buildRelays(const EncryptionConfig& config);

struct OneRttHello {
  std::vector<unsigned char> hello;    // iv ‖ relays ‖ sealed PFS length ‖ sealed PFS key
  std::vector<unsigned char> padding;  // the sealed padding length ‖ sealed zeros (P bytes)
  Relays relays;
  std::optional<CountingAead> nfsAead;
  crypto::MlKem768KeyPair mlkem;
  crypto::X25519KeyPair x25519;
  std::array<unsigned char, kPfsPublicSize> pfsPublic{};
};
Result<OneRttHello> startOneRtt(const EncryptionConfig& config, crypto::AeadAlg alg, std::size_t paddingTotal);

struct Session {
  UnitedKey unitedKey{};
  std::optional<CountingAead> c2s;
  std::optional<CountingAead> s2c;
  Iv c2sXorIv{};
};

struct OneRttSession {
  Session session;
  PfsKey pfsKey{};
  Ticket ticket{};                // its first two bytes are the lifetime in seconds
  std::size_t serverPadding = 0;  // sealed padding bytes the server sends before its first record
};
// Reads the server's 1136 + 32 + 18 bytes; a wrong key anywhere shows as a failed open.
Result<OneRttSession> finishOneRtt(OneRttHello& hello, crypto::AeadAlg alg,
                                   std::span<const unsigned char, kServerHelloSize> serverHello);

struct ZeroRttStart {
  std::vector<unsigned char> prefix;  // iv ‖ relays ‖ sealed ticket length ‖ sealed ticket
  Session session;                    // s2c is created once the server's random arrives
};
Result<ZeroRttStart> startZeroRtt(const EncryptionConfig& config, crypto::AeadAlg alg, const PfsKey& pfsKey,
                                  const Ticket& ticket);

}  // namespace quillon::core::encryption
