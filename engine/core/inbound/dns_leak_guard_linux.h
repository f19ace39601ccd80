#pragma once
// "dns" in a TUN's leak blocking, on Linux: while the device is up, DNS (TCP and UDP port 53,
// DNS over TLS on 853) leaves this machine only through the device, or from the engine's own
// marked sockets (its resolver for server names, the core's own lookups), or stays on
// loopback (a local stub resolver, whose own upstream queries are then held to the same rule).
// Everything else is dropped as it is sent. The rules live in an nftables table of their own,
// owned by the guard's netlink socket: the kernel removes them when the guard goes, also when
// the process is killed.

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace quillon::killswitch {
class Filter;
class FilterSession;
}  // namespace quillon::killswitch

namespace quillon::core {

class DnsLeakGuard {
 public:
  // Rules for the device with interface index `tunIndex`; `engineMark` is the firewall mark
  // of the engine's own sockets.
  static Result<std::unique_ptr<DnsLeakGuard>> install(int tunIndex, std::uint32_t engineMark);
  ~DnsLeakGuard();

 private:
  DnsLeakGuard();
  std::unique_ptr<killswitch::Filter> filter_;
  std::unique_ptr<killswitch::FilterSession> session_;
};

// The nftables table the guard's rules live in.
inline constexpr const char* kDnsLeakTable = "quillon_dns";

}  // namespace quillon::core
