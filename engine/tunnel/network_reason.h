#pragma once
// Whether the machine has a network of its own at all: the first thing a failed health check
// tells the user ("no_network" when it has none).

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quillon::tunnel {

struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  boost::asio::ip::address address;
};

// True when some interface that is up, not loopback and not one of ours carries a global
// unicast address (private ranges count). Unreadable interfaces count as present.
bool physicalInterfacePresent(const std::vector<InterfaceAddress>& interfaces);
bool physicalInterfacePresent();

}  // namespace quillon::tunnel
