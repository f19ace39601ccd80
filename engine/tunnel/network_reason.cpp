/*
 * Decides whether the machine has a network interface of its own, apart from loopback and tunnel
 * devices. The overload without arguments converts the system's address list into InterfaceAddress
 * entries and passes them to the other, which judges them without asking the system.
 */
#include "tunnel/network_reason.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillon::tunnel {

namespace ip = boost::asio::ip;

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool ours(const std::string& name) {
  std::string n = lower(name);
  // Goes by name alone: "tun0" or "utun3" is excluded whichever program created it.
  return n.find("quillon") != std::string::npos || n == "qln-wg" || n.starts_with("tun") || n.starts_with("utun");
}

bool globalUnicast(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    return a.to_v4() != ip::address_v4::broadcast();
  }
  return !a.to_v6().is_link_local();
}

}  // namespace

bool physicalInterfacePresent(const std::vector<InterfaceAddress>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [](const InterfaceAddress& i) {
    return i.up && !i.loopback && !ours(i.name) && globalUnicast(i.address);
  });
}

bool physicalInterfacePresent() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  std::vector<InterfaceAddress> interfaces;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so this check must come before
    // sa_family is read.
    if (!it->ifa_addr) continue;
    InterfaceAddress entry{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type bytes;
      // The bytes are already in network order, which is what bytes_type expects, so nothing is
      // swapped.
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      entry.address = ip::address_v4(bytes);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      entry.address = ip::address_v6(bytes);
    } else {
      // Other families, such as link-layer entries, are dropped; an interface's IP addresses
      // arrive as separate entries.
      continue;
    }
    interfaces.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return physicalInterfacePresent(interfaces);
}

}  // namespace quillon::tunnel
