/*
 * Decodes a server-to-client WebSocket frame header from the front of a byte span and keeps no
 * state, so a caller that gets headerSize 0 calls again from the same first byte with more input.
 */
#include "core/transport/ws_frame.h"

namespace quillon::core {

namespace {
constexpr unsigned kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
}

Result<WsFrameHeader> parseWsFrameHeader(std::span<const unsigned char> d) {
  WsFrameHeader h;
  if (d.size() < 2) return h;
  h.fin = d[0] & 0x80;
  if (d[0] & 0x70) return Error("websocket frame uses reserved bits");
  h.opcode = d[0] & 0x0f;
  bool masked = d[1] & 0x80;
  if (masked) return Error("websocket frame from the server is masked");
  std::uint64_t len = d[1] & 0x7f;
  std::size_t size = 2;
  if (len == 126) {
    if (d.size() < 4) return h;
    // Lengths are big-endian: bytes 0x01 0x00 give 256, and the payload then starts 4 bytes in.
    len = (std::uint64_t(d[2]) << 8) | d[3];
    size = 4;
  } else if (len == 127) {
    if (d.size() < 10) return h;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
    if (len >> 63) return Error("websocket frame length is invalid");
    size = 10;
  }
  bool control = h.opcode >= 8;
  if (h.opcode != kContinuation && h.opcode != kText && h.opcode != kBinary && h.opcode != kClose &&
      h.opcode != kPing && h.opcode != kPong)
    return Error("websocket frame has an unknown opcode");
  if (control && (len > 125 || !h.fin)) return Error("websocket control frame is malformed");
  h.payloadSize = len;
  // Set last, so the early returns for short input leave headerSize at 0 even when fin and opcode
  // are already filled in.
  h.headerSize = size;
  return h;
}

}  // namespace quillon::core
