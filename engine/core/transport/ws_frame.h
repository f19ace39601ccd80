#pragma once
// WebSocket frame headers as a client reads them.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quillon::core {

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
