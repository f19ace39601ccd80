#pragma once
// The DNS layer that picks its backend at each apply: systemd-resolved when it runs and the
// resolver configuration hands lookups to it (otherwise announcing to resolved would change
// nothing the C library reads), the resolver configuration file otherwise. restore() undoes
// whichever backend applied.

#include <string>

#include "dns/resolv_conf_dns_linux.h"
#include "dns/resolved_dns.h"

namespace quillon::dns {

class ChosenDns final : public SystemDns {
 public:
  ChosenDns(ResolvedBus& bus, std::string file, std::string stateDir);
  Status apply(const TunnelDns& dns) override;
  Status restore() override;

 private:
  ResolvedBus& bus_;
  std::string file_;
  ResolvedDns resolved_;
  ResolvConfDns resolvConf_;
  SystemDns* applied_ = nullptr;
};

}  // namespace quillon::dns
