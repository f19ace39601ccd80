#pragma once
// Latency of a server measured outside the tunnel and outside the kill switch: name
// resolution over the physical interface's DNS servers plus one TCP handshake over that
// interface.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "latency/latency_dialer.h"
#include "latency/latency_resolver.h"

namespace quillon::latency {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds kLatencyLimit{3000};
inline constexpr std::size_t kMaxLatencyAddresses = 16;

using LatencyResolve = std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(
    const std::string& host, Clock::time_point deadline)>;
using LatencyProbe = std::function<boost::asio::awaitable<Status>(const boost::asio::ip::address& address,
                                                                  std::uint16_t port, Clock::time_point deadline)>;

// Host and port as a measurement accepts them.
bool validLatencyTarget(const std::string& host, std::int64_t port);

// {"direct": false} or {"direct": true, "milliseconds": n}; never fails.
boost::asio::awaitable<Json> measureDirectLatency(Clock::time_point deadline, std::string host, std::uint16_t port,
                                                  LatencyResolve resolve, LatencyProbe probe);

// One TCP connect through the interface-bound dialer, closed at once.
boost::asio::awaitable<Status> latencyTCPProbe(LatencyPlatform& platform, const boost::asio::ip::address& address,
                                               std::uint16_t port, Clock::time_point deadline);

// "measureLatency": the whole measurement under its 3 s limit.
boost::asio::awaitable<Json> directLatency(LatencyPlatform& platform, std::string host, std::int64_t port);
boost::asio::awaitable<Json> directLatency(std::string host, std::int64_t port);

}  // namespace quillon::latency
