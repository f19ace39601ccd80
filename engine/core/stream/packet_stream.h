#pragma once
// Datagrams of one UDP flow (fixed source and destination): each read returns one datagram,
// each write sends one. close() may be called from any thread.

#include <memory>

#include "core/stream/stream.h"

namespace quillon::core {

class PacketStream : public std::enable_shared_from_this<PacketStream> {
 public:
  virtual ~PacketStream() = default;
  // One datagram into `buffer`; a longer one is cut to the buffer's size.
  virtual asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<error_code> writePacket(asio::const_buffer packet) = 0;
  virtual void close() = 0;
};

using PacketStreamPtr = std::shared_ptr<PacketStream>;

// Largest datagram the core carries.
inline constexpr std::size_t kMaxPacket = 65535;

}  // namespace quillon::core
