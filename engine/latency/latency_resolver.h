#pragma once
// The engine's own resolver for latency measurement: it asks the DNS servers of the physical
// interface over that interface, so the system resolver (which may point into the tunnel or be
// broken) plays no part.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "latency/dns_servers.h"
#include "latency/latency_dialer.h"

namespace quillon::latency {

inline constexpr unsigned short kDnsPort = 53;

struct LatencyPlatform {
  InterfaceTable& interfaces;
  DnsServerSource& dnsServers;
};

LatencyPlatform systemLatencyPlatform();

// The servers latencyDNSDial tries, in order: those of the IPv4 interface, then of the IPv6
// interface; duplicates (as text), loopback and unspecified addresses left out.
std::vector<boost::asio::ip::address> latencyDNSServers(LatencyPlatform& platform);

// A and AAAA records of `host` (A first); fails when neither query gives an address.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> latencyResolve(LatencyPlatform& platform,
                                                                                     std::string host,
                                                                                     Clock::time_point deadline);

}  // namespace quillon::latency
