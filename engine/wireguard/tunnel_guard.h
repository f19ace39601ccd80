#pragma once
// What a full-tunnel WireGuard client blocks: while the service runs a tunnel whose allowed
// prefixes include a default route, nothing leaves or enters outside "QuillonWG" except the
// engine's marked traffic (the device's own packets to its endpoints carry that mark),
// loopback, DHCP and IPv6 neighbour discovery: the kill switch's own policy, in a table of
// the service's own on the same filtering layer. With DNS servers in the configuration, DNS
// through "QuillonWG" goes only to them, so a program that asks another server directly
// gets no answer rather than a resolver the configuration did not name. The table belongs to the service process's
// netlink socket, so it goes with the process however the process ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::killswitch {
class Filter;
class FilterSession;
}  // namespace quillon::killswitch

namespace quillon::wireguard {

inline constexpr const char* kTunnelGuardTable = "quillon_wg";

class TunnelGuard {
 public:
  // `dnsServers`: the configuration's DNS addresses as written; none leaves DNS alone.
  static Result<std::unique_ptr<TunnelGuard>> install(std::uint32_t deviceIndex, std::uint32_t engineMark,
                                                      const std::vector<std::string>& dnsServers);
  ~TunnelGuard();

 private:
  TunnelGuard();
  std::unique_ptr<killswitch::Filter> filter_;
  std::unique_ptr<killswitch::FilterSession> session_;
};

}  // namespace quillon::wireguard
