/*
 * Sorts addresses by range; both tests unwrap IPv4-mapped input first, so the IPv4 rules apply to
 * it too.
 */
#include "latency/address_class.h"

namespace quillon::latency {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool isGlobalUnicast(const ip::address& address) {
  ip::address a = unmapped(address);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    if (a.to_v4() == ip::address_v4::broadcast()) return false;
    return true;
  }
  return !a.to_v6().is_link_local();
}

bool isPrivate(const ip::address& address) {
  ip::address a = unmapped(address);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit lets both fc and fd match.
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

}  // namespace quillon::latency
