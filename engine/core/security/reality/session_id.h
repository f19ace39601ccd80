#pragma once
// The REALITY handshake's one change to a ClientHello: its 32-byte session id becomes a sealed
// token that only the server holding the private key can open, which is how it tells its
// clients from everyone else who connects. The key that seals it also keys the HMAC the
// server puts into its certificate, so the client keeps it.

#include <array>
#include <cstdint>

#include "base/result.h"
#include "core/security/reality/short_id.h"
#include "core/security/tls13/client_hello.h"

namespace quillon::core::reality {

using AuthKey = std::array<unsigned char, 32>;
using ServerPublicKey = std::array<unsigned char, 32>;
using ClientVersion = std::array<unsigned char, 3>;

// The version of the reference client whose ClientHello layout ours follows. Servers refuse
// versions below their minimum (26.3.27 by default on current ones).
inline constexpr ClientVersion kClientVersion = {26, 7, 28};

// The X25519 private key the server pairs with its own: that of the standalone X25519 share
// if the hello has one, else the X25519 half of the X25519MLKEM768 share.
Result<std::array<unsigned char, 32>> authenticatingX25519Key(const tls13::BuiltHello& hello);

// Seals version, `unixTime` and the short id into the session id of `hello.message` in place:
// AES-256-GCM under HKDF-SHA256(X25519(key, serverPublic), random[0:20], "REALITY"), nonce
// random[20:32], AAD the whole message with the session id zeroed. Returns that key.
Result<AuthKey> sealSessionId(tls13::BuiltHello& hello, const ServerPublicKey& serverPublic, const ShortId& shortId,
                              std::uint32_t unixTime, const ClientVersion& version = kClientVersion);

}  // namespace quillon::core::reality
