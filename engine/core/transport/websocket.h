#pragma once
// The "ws" transport: an RFC 6455 client over any stream. Each write becomes one masked binary
// message; reads join message payloads regardless of boundaries; pings are answered.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

#include "base/result.h"
#include "core/config/config.h"
#include "core/stream/stream.h"
#include "core/transport/ws_frame.h"

namespace quillon::core {

boost::asio::awaitable<Result<StreamPtr>> websocketHandshake(StreamPtr inner, const WsConfig& config,
                                                              const std::string& host);

// Sec-WebSocket-Accept for a key.
std::string websocketAccept(const std::string& key);



}  // namespace quillon::core
