#pragma once
// The "ws" transport: an RFC 6455 client over any stream. Each write becomes one masked binary
// message; reads join message payloads regardless of boundaries; pings are answered.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

#include "base/result.h"
#include "core/config/config.h"
#include "core/stream/stream.h"

namespace quillon::core {

boost::asio::awaitable<Result<StreamPtr>> websocketHandshake(StreamPtr inner, const WsConfig& config,
                                                              const std::string& host);

// Sec-WebSocket-Accept for a key.
std::string websocketAccept(const std::string& key);

// Frame header parsing, shared with the fuzz target: how many bytes the header takes (0 when
// more are needed) and what it says. Fails on what a client must refuse.
struct WsFrameHeader {
  std::size_t headerSize = 0;
  bool fin = false;
  unsigned opcode = 0;
  std::uint64_t payloadSize = 0;
};
Result<WsFrameHeader> parseWsFrameHeader(std::span<const unsigned char> data);

}  // namespace quillon::core
