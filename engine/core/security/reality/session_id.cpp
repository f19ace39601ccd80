/*
 * Turns the session id of an already built ClientHello into an authentication token. The private
 * key of one of the hello's X25519 shares is combined with the server's public key, HKDF derives
 * an AES key from the result, and the sealed block overwrites the session id in place. The rest of
 * the message must be final by then, since all of it is authenticated.
 */
#include "core/security/reality/session_id.h"

#include <algorithm>
#include <string_view>

#include "core/crypto/aead.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/x25519.h"

namespace quillon::core::reality {

namespace {

constexpr std::size_t kRandomOffset = 6;  // type, 3 length bytes, legacy_version
constexpr std::size_t kSessionIdSize = 32;

}  // namespace

Result<std::array<unsigned char, 32>> authenticatingX25519Key(const tls13::BuiltHello& hello) {
  for (std::uint16_t group : {tls13::kGroupX25519, tls13::kGroupX25519MlKem768})
    for (const auto& share : hello.keyShares)
      if (share.group == group) return share.x25519Private;
  return Error("REALITY: the ClientHello has no X25519 key share");
}

Result<AuthKey> sealSessionId(tls13::BuiltHello& hello, const ServerPublicKey& serverPublic, const ShortId& shortId,
                              std::uint32_t unixTime, const ClientVersion& version) {
  auto& m = hello.message;
  const std::size_t at = tls13::kSessionIdOffset;
  // The size test comes first so that the two reads after it stay in bounds; the byte at `at - 1`
  // is the session id's length.
  if (m.size() < at + kSessionIdSize || m[0] != 0x01 || m[at - 1] != kSessionIdSize)
    return Error("REALITY: the ClientHello has no 32-byte session id");
  auto key = authenticatingX25519Key(hello);
  if (!key) return key.error();
  auto shared = crypto::x25519Shared(*key, serverPublic);
  if (!shared) return Error("REALITY: bad server public key");

  // The random as it stands in the message is what the server reads.
  std::span<const unsigned char> random(m.data() + kRandomOffset, 32);
  static constexpr std::string_view info = "REALITY";
  auto derived = crypto::hkdf(crypto::HashAlg::sha256, *shared, random.first(20),
                              {reinterpret_cast<const unsigned char*>(info.data()), info.size()}, 32);
  if (!derived) return derived.error();
  AuthKey authKey{};
  std::copy(derived->begin(), derived->end(), authKey.begin());

  // Version and a zero byte, the time in big-endian order, then the 8-byte short id: 16 bytes,
  // which the 16-byte GCM tag brings to exactly 32.
  unsigned char plain[16] = {version[0], version[1], version[2], 0,
                             static_cast<unsigned char>(unixTime >> 24), static_cast<unsigned char>(unixTime >> 16),
                             static_cast<unsigned char>(unixTime >> 8), static_cast<unsigned char>(unixTime)};
  std::copy(shortId.begin(), shortId.end(), plain + 8);

  // Must precede the seal, which authenticates the message with these bytes at zero.
  std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(at), kSessionIdSize, 0);
  auto sealer = crypto::AeadSealer::create(crypto::AeadAlg::aes256gcm, authKey);
  if (!sealer) return sealer.error();
  unsigned char sealed[kSessionIdSize];
  if (auto s = sealer->seal(random.subspan(20, 12), m, plain, sealed); !s) return s.error();
  std::copy(sealed, sealed + kSessionIdSize, m.begin() + static_cast<std::ptrdiff_t>(at));
  return authKey;
}

}  // namespace quillon::core::reality
