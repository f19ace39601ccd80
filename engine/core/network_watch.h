#pragma once
// What an instance's outgoing connections stand on: the interface of the default route and the
// passage of time. When the interface changes (Wi-Fi to Ethernet, a link that went down) or the
// process wakes from a sleep or a stop (a one-second tick that comes many seconds late), every
// connection of the moment is dropped: its socket is bound to the old interface, or its server
// has long forgotten it. An application that sees its connection end reconnects at once, through
// the new interface, instead of waiting out a dead TCP connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/cancel_scope.h"

namespace quillon::core {

struct NetworkWatch {
  std::function<Result<std::string>()> currentInterface;  // the default route's, not the TUN's
  std::function<void(const std::string& why)> dropConnections;
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds wakeGap{5000};  // a tick this late means the process was not running
};

// Runs until `stop` is cancelled.
boost::asio::awaitable<void> watchNetwork(NetworkWatch watch, CancelScopePtr stop);

}  // namespace quillon::core
