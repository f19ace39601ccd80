#pragma once
// Which addresses of a resolver's answer the control route may connect to, and for how long.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillon::control {

// The default and largest lifetime of resolved service addresses.
inline constexpr std::chrono::seconds kMaxControlTTL{300};

struct ControlAnswers {
  std::vector<boost::asio::ip::address> addresses;
  std::chrono::seconds ttl{kMaxControlTTL};
};

// The answer must belong to the query (same ID, a response without error, the very same one
// question); then only A and AAAA records owned by `host` itself with public global unicast
// addresses count, so neither a CNAME nor a poisoned private address can steer the route.
Result<ControlAnswers> controlAnswers(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query,
                                      std::string_view host);

}  // namespace quillon::control
