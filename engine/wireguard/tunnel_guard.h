#pragma once
// What a full-tunnel WireGuard client blocks: while the service runs a tunnel whose allowed
// prefixes include a default route, nothing leaves or enters outside "QuillonWG" except the
// engine's marked traffic (the device's own packets to its endpoints carry that mark),
// loopback, DHCP and IPv6 neighbour discovery: the kill switch's own policy, in a table of
// the service's own on the same filtering layer. The table belongs to the service process's
// netlink socket, so it goes with the process however the process ends.

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace quillon::killswitch {
class Filter;
class FilterSession;
}  // namespace quillon::killswitch

namespace quillon::wireguard {

inline constexpr const char* kTunnelGuardTable = "quillon_wg";

class TunnelGuard {
 public:
  static Result<std::unique_ptr<TunnelGuard>> install(std::uint32_t deviceIndex, std::uint32_t engineMark);
  ~TunnelGuard();

 private:
  TunnelGuard();
  std::unique_ptr<killswitch::Filter> filter_;
  std::unique_ptr<killswitch::FilterSession> session_;
};

}  // namespace quillon::wireguard
