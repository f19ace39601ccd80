#pragma once
// What every outbound of one instance shares: where its coroutines run, how its sockets are
// set up, how long a handshake may take.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/cancel_scope.h"

namespace quillon::core {

struct SocketPolicy {
  bool mark = true;             // the engine's firewall mark on every outgoing socket
  std::string bindInterface;    // SO_BINDTODEVICE when not empty
};

struct InstanceOptions {
  std::chrono::milliseconds handshakeTimeout{15000};  // connect + TLS + transport upgrade
  std::chrono::milliseconds idleTimeout{300000};      // a TCP connection with no traffic ends
  std::chrono::milliseconds udpIdleTimeout{60000};
  SocketPolicy sockets;
};

struct OutboundEnv {
  boost::asio::any_io_executor executor;
  InstanceOptions options;
  CancelScopePtr instanceScope;  // cancelled when the instance closes
};

using OutboundEnvPtr = std::shared_ptr<const OutboundEnv>;

}  // namespace quillon::core
