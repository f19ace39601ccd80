#pragma once
// How a REALITY client knows it reached the REALITY server and not the site it imitates: that
// server's throw-away certificate carries an Ed25519 key and, where its signature belongs,
// HMAC-SHA512(auth key, that key), which only a holder of the session's auth key can write.

#include <span>

#include "core/security/reality/certificate_fields.h"
#include "core/security/reality/session_id.h"

namespace quillon::core::reality {

// True when the leaf is the REALITY server's certificate for this session.
bool isRealityCertificate(std::span<const unsigned char> leafDer, const AuthKey& authKey);

}  // namespace quillon::core::reality
