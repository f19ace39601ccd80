/*
 * Turns the byte stream of a VlessStream into datagrams and back, with a two-byte length before
 * each. A successful read leaves the stream at the start of the next frame, even when the datagram
 * was cut. Writes share frame_, so one must end before the next begins.
 */
#include "core/outbound/vless_packets.h"

#include <cstring>

namespace quillon::core {

asio::awaitable<IoResult> VlessPacketStream::readPacket(asio::mutable_buffer buffer) {
  unsigned char len[2];
  auto r = co_await readExactly(*stream_, asio::buffer(len));
  if (r.ec) co_return IoResult{r.ec, 0};
  // High byte first: 0x01 0x2c gives 300.
  std::size_t size = (std::size_t(len[0]) << 8) | len[1];
  std::size_t keep = std::min(size, buffer.size());
  r = co_await readExactly(*stream_, asio::buffer(buffer.data(), keep));
  if (r.ec) co_return IoResult{r.ec, 0};
  // A datagram longer than the buffer is cut, as a socket would.
  unsigned char drop[512];
  // The rest must be consumed, or the next call would take payload for a length. With 600 bytes
  // left, this reads 512, then 88.
  for (std::size_t left = size - keep; left > 0;) {
    std::size_t n = std::min(left, sizeof drop);
    r = co_await readExactly(*stream_, asio::buffer(drop, n));
    if (r.ec) co_return IoResult{r.ec, 0};
    left -= n;
  }
  co_return IoResult{{}, keep};
}

asio::awaitable<error_code> VlessPacketStream::writePacket(asio::const_buffer packet) {
  if (packet.size() == 0) co_return error_code{};  // the reference drops empty datagrams too
  if (packet.size() > 0xffff) co_return error_code{};
  frame_.resize(2 + packet.size());
  frame_[0] = static_cast<unsigned char>(packet.size() >> 8);
  frame_[1] = static_cast<unsigned char>(packet.size());
  std::memcpy(frame_.data() + 2, packet.data(), packet.size());
  auto w = co_await writeAll(*stream_, asio::buffer(frame_));
  co_return w.ec;
}

}  // namespace quillon::core
