#pragma once
// Connections the core's user opens itself (health probes, say): through the outbound with a
// given tag, bypassing the routing rules, with the host resolved on the far side.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/instance.h"
#include "core/stream/stream.h"

namespace quillon::core {

// `destination` is "tcp:" + host:port. Returns once the outbound has reached its upstream, or
// its failure. The stream ends when closed, when the outbound is closed or the instance is.
boost::asio::awaitable<Result<StreamPtr>> dial(InstancePtr instance, std::string_view tagView,
                                                std::string_view destinationView);

// The same through the routing rules, as if the connection came from inbound `inboundTag`
// (the core's own resolver reaches its servers this way, so through the tunnel).
boost::asio::awaitable<Result<StreamPtr>> routedDial(InstancePtr instance, Destination destination,
                                                     std::string inboundTag);

}  // namespace quillon::core
