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

}  // namespace quillon::core
