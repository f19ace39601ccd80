#pragma once
// Routes of the main table, as the tunnel's route fallback moves them aside and back.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace quillon::net {

struct Route {
  boost::asio::ip::address destination;  // the network address of the prefix
  unsigned length = 0;
  int ifindex = 0;
  std::uint32_t metric = 0;
  // Kept as the kernel reported them, so that a route put back is the same route.
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The route to exactly `destination`/`length` through `ifindex` without a gateway, if any.
  virtual Result<std::optional<Route>> find(int ifindex, const boost::asio::ip::address& destination,
                                            unsigned length) = 0;
  virtual Status remove(const Route& route) = 0;
  virtual Status add(const Route& route) = 0;
};

// The kernel's main table.
RouteTable& systemRouteTable();

}  // namespace quillon::net
