#pragma once
// What every outbound of one instance shares: where its coroutines run, how its sockets are
// set up, how long a handshake may take.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

#include "core/cancel_scope.h"

namespace quillon::core {

struct SocketPolicy {
  bool mark = true;             // the engine's firewall mark on every outgoing socket
  std::string bindInterface;    // SO_BINDTODEVICE when not empty
  // When not empty: each socket is bound to the interface of the default route at the time it
  // is opened, other than this one (the TUN device), so that sockets follow a network change.
  std::string followDefaultExcept;
};

// Looks up the address of an outbound's server by name; blocking, called when the outbound starts.
using ServerLookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

struct InstanceOptions {
  std::chrono::milliseconds handshakeTimeout{15000};  // connect + TLS + transport upgrade
  std::chrono::milliseconds idleTimeout{300000};      // a TCP connection with no traffic ends
  std::chrono::milliseconds udpIdleTimeout{60000};
  SocketPolicy sockets;
  // How server names are looked up. The system resolver when empty; the engine brings one whose
  // queries leave through the physical interface as its own marked traffic, so neither the
  // tunnel nor the kill switch stands in the way.
  ServerLookup serverLookup;
  // How long a server's looked-up addresses are dialled before the name is looked up again. The
  // lookups give no TTL; this stands for the usual upper end of one.
  std::chrono::milliseconds serverAddressLifetime{300000};
};

struct OutboundEnv {
  boost::asio::any_io_executor executor;
  InstanceOptions options;
  CancelScopePtr instanceScope;  // cancelled when the instance closes
};

using OutboundEnvPtr = std::shared_ptr<const OutboundEnv>;

}  // namespace quillon::core
