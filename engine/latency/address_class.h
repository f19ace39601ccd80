#pragma once
// Address classes the engine's resolvers sort answers by.

#include <boost/asio/ip/address.hpp>

namespace quillon::latency {

// IPv4-mapped IPv6 addresses are judged as the IPv4 address they carry.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

// Neither unspecified, loopback, multicast, link-local nor the IPv4 broadcast address.
// Private ranges are global unicast.
bool isGlobalUnicast(const boost::asio::ip::address& a);

// 10/8, 172.16/12, 192.168/16 and fc00::/7.
bool isPrivate(const boost::asio::ip::address& a);

}  // namespace quillon::latency
