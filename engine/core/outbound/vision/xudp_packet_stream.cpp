/*
 * Turns a byte stream into datagrams and back. Reading takes one frame after another off the
 * stream, consuming each in full before acting on its status, until a datagram, an end or an error
 * comes up. Writing wraps each datagram in a frame, and opened_ decides whether that frame must
 * still introduce the flow.
 */
#include "core/outbound/vision/xudp_packet_stream.h"

#include <openssl/rand.h>

#include <boost/asio/error.hpp>

#include "core/outbound/vision/vision_error.h"

namespace quillon::core::vision {

GlobalId newGlobalId() {
  GlobalId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) id.fill(0);  // zero: no cone, still valid
  return id;
}

namespace {

// The result's bytes field holds the decoded length, not a count of bytes read, and means
// something only when ec is clear.
asio::awaitable<IoResult> readLength(Stream& stream) {
  unsigned char b[2];
  auto r = co_await readExactly(stream, asio::buffer(b));
  co_return IoResult{r.ec, (std::size_t(b[0]) << 8) | b[1]};
}

asio::awaitable<error_code> skip(Stream& stream, std::size_t size) {
  unsigned char drop[512];
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, sizeof drop);
    auto r = co_await readExactly(stream, asio::buffer(drop, n));
    if (r.ec) co_return r.ec;
    left -= n;
  }
  co_return error_code{};
}

}  // namespace

asio::awaitable<IoResult> XudpPacketStream::readPacket(asio::mutable_buffer buffer) {
  for (;;) {
    auto metaSize = co_await readLength(*stream_);
    if (metaSize.ec) co_return IoResult{metaSize.ec, 0};
    if (metaSize.bytes > kMaxMetaSize) co_return IoResult{make_error_code(VisionErrc::badMuxFrame), 0};
    meta_.resize(metaSize.bytes);
    auto r = co_await readExactly(*stream_, asio::buffer(meta_));
    if (r.ec) co_return IoResult{r.ec, 0};
    auto meta = parseMuxMeta(meta_);
    if (!meta) co_return IoResult{make_error_code(VisionErrc::badMuxFrame), 0};
    std::size_t size = 0;
    std::size_t keep = 0;
    if (meta->hasData()) {
      auto dataSize = co_await readLength(*stream_);
      if (dataSize.ec) co_return IoResult{dataSize.ec, 0};
      size = dataSize.bytes;
      // Only Keep data reaches the buffer. A 1500-byte datagram read into 1200 bytes gives keep =
      // 1200, and the other 300 are skipped; for another status keep is 0 and all of it is
      // skipped.
      keep = meta->status == static_cast<unsigned char>(MuxStatus::keep) ? std::min(size, buffer.size()) : 0;
      r = co_await readExactly(*stream_, asio::buffer(buffer.data(), keep));
      if (r.ec) co_return IoResult{r.ec, 0};
      // A datagram longer than the buffer is cut, as a socket would; frames that are not
      // datagrams of the flow are read past.
      if (auto ec = co_await skip(*stream_, size - keep)) co_return IoResult{ec, 0};
    }
    // The data is already consumed here, so a break puts the loop exactly at the next frame's
    // length prefix.
    switch (static_cast<MuxStatus>(meta->status)) {
      case MuxStatus::keep:
        // A Keep frame without the data option carries no datagram, so reading goes on; one with a
        // data length of 0 does return, with 0 bytes.
        if (meta->hasData()) co_return IoResult{{}, keep};
        break;
      case MuxStatus::keepAlive:
        break;
      case MuxStatus::open:
      // Either status ends the flow for the reader, which sees an ordinary end of stream.
      case MuxStatus::end:
        co_return IoResult{asio::error::eof, 0};
      default:
        co_return IoResult{make_error_code(VisionErrc::badMuxFrame), 0};
    }
  }
}

asio::awaitable<error_code> XudpPacketStream::writePacket(asio::const_buffer packet) {
  // A dropped datagram reports success and leaves opened_ alone, so the first one that fits still
  // opens the flow.
  if (packet.size() == 0 || packet.size() > kMaxXudpDatagram) co_return error_code{};
  std::span<const unsigned char> datagram{static_cast<const unsigned char*>(packet.data()), packet.size()};
  // frame_ backs the write until writeAll completes, so calls must not overlap: a second would
  // clear bytes still being sent.
  frame_.clear();
  if (!opened_) {
    if (!appendXudpOpen(frame_, destination_, id_, datagram)) co_return make_error_code(VisionErrc::badMuxFrame);
    opened_ = true;
  } else {
    appendXudpKeep(frame_, datagram);
  }
  auto w = co_await writeAll(*stream_, asio::buffer(frame_));
  co_return w.ec;
}

}  // namespace quillon::core::vision
