#pragma once
// The datagrams of one UDP flow as XUDP over a VLESS mux connection (how UDP travels under
// Vision): the first goes in a New frame that names the destination, the rest in Keep frames.

#include <vector>

#include "core/destination.h"
#include "core/outbound/vision/xudp_frame.h"
#include "core/stream/packet_stream.h"

namespace quillon::core::vision {

class XudpPacketStream final : public PacketStream {
 public:
  XudpPacketStream(StreamPtr stream, Destination destination, GlobalId id)
      : stream_(std::move(stream)), destination_(std::move(destination)), id_(id) {}

  asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) override;
  // Drops empty datagrams and those longer than kMaxXudpDatagram, as a network may.
  asio::awaitable<error_code> writePacket(asio::const_buffer packet) override;
  void close() override { stream_->close(); }

 private:
  StreamPtr stream_;
  Destination destination_;
  GlobalId id_;
  bool opened_ = false;
  std::vector<unsigned char> frame_;
  std::vector<unsigned char> meta_;
};

// A fresh global id for a flow whose source the core is not told: unlinkable to others, stable
// for the flow's life.
GlobalId newGlobalId();

}  // namespace quillon::core::vision
