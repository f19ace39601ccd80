#pragma once
// Where a connection goes: network, host (an IP literal or a name resolved on the far side)
// and port.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon::core {

enum class Network { tcp, udp };

std::string_view networkName(Network n);

struct Destination {
  Network network = Network::tcp;
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;

  bool hostIsIp() const;
  // "tcp:host:port", IPv6 literals in brackets.
  std::string text() const;
  friend bool operator==(const Destination&, const Destination&) = default;
};

// Reads "tcp:host:port" or "udp:host:port"; the host may be a name, an IPv4 literal or an
// IPv6 literal in brackets.
Result<Destination> parseDestination(std::string_view text);

}  // namespace quillon::core
