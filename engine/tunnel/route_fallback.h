#pragma once
// The direct fallback's half: moving the tunnel device's four default-route halves aside (so
// tunnelled traffic leaves through the physical interface) and putting them back as they were.

#include "base/result.h"
#include "net/route_table.h"
#include "tunnel/tunnel_platform.h"

namespace quillon::tunnel {

// Records the routes of the freshly started tunnel device `ifindex` and returns what suspends
// (true) and restores (false) them. Called under the engine lock, as is the controller.
Result<RouteFallback> platformFallbackController(net::RouteTable& table, int ifindex);

}  // namespace quillon::tunnel
