#pragma once
// UDP over a VLESS connection (command 2): every datagram as [length:2][datagram], both ways,
// to the one destination named in the request header.

#include <span>

#include "core/outbound/vless_stream.h"
#include "core/stream/packet_stream.h"

namespace quillon::core {

class VlessPacketStream final : public PacketStream {
 public:
  explicit VlessPacketStream(std::shared_ptr<VlessStream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) override;
  asio::awaitable<error_code> writePacket(asio::const_buffer packet) override;
  void close() override { stream_->close(); }

 private:
  std::shared_ptr<VlessStream> stream_;
  std::vector<unsigned char> frame_;
};

}  // namespace quillon::core
