// What the upgrade transports read from a server: the HTTP response head and WebSocket frame
// headers. Neither may crash, read past its input, or claim more header than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/transport/http_head.h"
#include "core/transport/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto head = quillon::core::parseResponseHead(text)) {
    if (head->status < 0 || head->status > 999) std::abort();
    (void)head->header("Upgrade");
    (void)head->headerHasToken("Connection", "upgrade");
  }
  auto frame = quillon::core::parseWsFrameHeader(std::span<const unsigned char>(data, size));
  if (frame && frame->headerSize > size) std::abort();
  if (frame && frame->headerSize > 0 && frame->opcode >= 8 && frame->payloadSize > 125) std::abort();
  return 0;
}
