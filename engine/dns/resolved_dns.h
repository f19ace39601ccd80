#pragma once
// The DNS layer on systemd-resolved: the tunnel link gets the tunnel's servers, the catch-all
// routing domain and the default route, so resolved sends every lookup there. What it set dies
// with the link, so nothing has to be restored after a crash.

#include "dns/resolved_bus.h"
#include "dns/system_dns.h"

namespace quillon::dns {

class ResolvedDns final : public SystemDns {
 public:
  explicit ResolvedDns(ResolvedBus& bus) : bus_(bus) {}
  Status apply(const TunnelDns& dns) override;
  Status restore() override;

 private:
  ResolvedBus& bus_;
  int link_ = 0;  // the link set up, 0 when none
};

// The servers as resolved takes them; a text that is no IP address fails.
Result<std::vector<LinkServer>> linkServers(const std::vector<std::string>& servers);

}  // namespace quillon::dns
