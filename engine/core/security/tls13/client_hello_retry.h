#pragma once
// The second ClientHello, after a HelloRetryRequest (RFC 8446 §4.1.2): the first one as sent,
// with its key shares replaced by one fresh share of the group the server asked for (`group`
// 0: the shares stay, the server asked for its cookie only), the server's cookie added and
// early data dropped.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "core/security/tls13/client_hello.h"

namespace quillon::core::tls13 {

Result<BuiltHello> retryClientHello(const BuiltHello& first, std::uint16_t group,
                                    std::span<const unsigned char> cookie);

}  // namespace quillon::core::tls13
