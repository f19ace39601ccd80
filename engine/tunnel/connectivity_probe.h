#pragma once
// Connectivity probes: well-known check pages fetched through the VPN server to prove that the
// tunnel works end to end.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/stream/stream.h"

namespace quillon::tunnel {

struct connectivityTarget {
  std::string url;     // an https address
  int status = 0;      // the status that counts as success
  std::string marker;  // text the body must contain; empty for a 204 page
};

// The two check pages, on the hosts this build is configured with.
std::vector<connectivityTarget> connectivityTargets();

// Opens a TCP connection to a destination "tcp:host:port"; the health watch's dialer opens it
// inside the proxy core through the probe outbound, with the name resolved on the far side.
using ProbeDialer = std::function<boost::asio::awaitable<Result<core::StreamPtr>>(std::string destination)>;

// One page: true only for the expected status and body. Redirects are not followed, bodies
// over 4096 bytes fail, TLS is verified for the page's host. Cancelling `scope` ends it.
boost::asio::awaitable<bool> vpnProbe(ProbeDialer dial, core::CancelScopePtr scope, connectivityTarget target);

// All targets side by side: true as soon as one succeeds (the others are then cancelled),
// false when all fail or `scope` is cancelled first.
boost::asio::awaitable<bool> vpnProbes(ProbeDialer dial, core::CancelScopePtr scope,
                                       std::vector<connectivityTarget> targets);

}  // namespace quillon::tunnel
