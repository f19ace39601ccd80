#pragma once
// What the DNS layer asks of systemd-resolved (org.freedesktop.resolve1.Manager on the system
// bus). Per link: its DNS servers, its routing domains and whether it takes the default route.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::dns {

struct LinkServer {
  int family = 0;                   // AF_INET or AF_INET6
  std::vector<std::uint8_t> bytes;  // 4 or 16
  friend bool operator==(const LinkServer&, const LinkServer&) = default;
};

struct LinkDomain {
  std::string name;       // "." for every name
  bool routeOnly = true;  // a routing domain ("~."), not a search domain
  friend bool operator==(const LinkDomain&, const LinkDomain&) = default;
};

class ResolvedBus {
 public:
  virtual ~ResolvedBus() = default;
  // Whether systemd-resolved runs now (its bus name has an owner).
  virtual bool running() = 0;
  virtual Status setLinkDns(int index, const std::vector<LinkServer>& servers) = 0;
  virtual Status setLinkDomains(int index, const std::vector<LinkDomain>& domains) = 0;
  virtual Status setLinkDefaultRoute(int index, bool enable) = 0;
  // Forgets everything set on the link. A link that no longer exists is not an error.
  virtual Status revertLink(int index) = 0;
};

}  // namespace quillon::dns
