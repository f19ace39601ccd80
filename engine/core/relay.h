#pragma once
// Copies a connection's bytes (or datagrams) both ways. A direction that reaches its end passes
// the end on (half close) and the other goes on; an error in either closes both; no traffic
// for `idle` closes both.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/stream/packet_stream.h"
#include "core/stream/stream.h"

namespace quillon::core {

// Runs on the connection's strand (both directions and the idle watch share it). Returns the
// first failure, or no error when both directions ended cleanly.
boost::asio::awaitable<error_code> relayStreams(StreamPtr inbound, StreamPtr outbound, std::chrono::milliseconds idle);
boost::asio::awaitable<error_code> relayPackets(PacketStreamPtr inbound, PacketStreamPtr outbound,
                                               std::chrono::milliseconds idle);

}  // namespace quillon::core
