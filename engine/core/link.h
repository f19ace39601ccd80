#pragma once
// The inbound side of one connection, handed to an outbound: a byte stream for TCP or the
// datagrams of one flow for UDP, plus a one-shot report of whether the outbound reached its
// upstream. Whoever opened the connection may wait for that report (a TUN inbound holds a
// SYN until then; dial by tag returns only then) instead of guessing from the first read.

#include <functional>
#include <memory>

#include "base/result.h"
#include "core/stream/packet_stream.h"
#include "core/stream/stream.h"

namespace quillon::core {

class Link {
 public:
  using Report = std::function<void(const Status&)>;

  static Link ofStream(StreamPtr stream, Report report = {});
  static Link ofPackets(PacketStreamPtr packets, Report report = {});

  const StreamPtr& stream() const { return stream_; }
  const PacketStreamPtr& packets() const { return packets_; }

  // The first call is passed on; later ones are ignored. Copies of a Link share the report.
  void established(const Status& status) const;
  // Ends the connection on the inbound side.
  void close() const;

 private:
  struct Once;
  StreamPtr stream_;
  PacketStreamPtr packets_;
  std::shared_ptr<Once> once_;
};

}  // namespace quillon::core
