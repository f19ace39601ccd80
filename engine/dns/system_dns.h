#pragma once
// The system's name resolution while a tunnel runs: every program's lookups go to the tunnel's
// DNS servers through the tunnel device, and the system's own settings come back when it ends.
// One layer for every kind of tunnel (the VLESS tunnel, the WireGuard service).

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::dns {

struct TunnelDns {
  int interfaceIndex = 0;            // the tunnel device
  std::vector<std::string> servers;  // IPv4 or IPv6 addresses in text form, in order of preference
};

class SystemDns {
 public:
  virtual ~SystemDns() = default;
  // Sends every lookup of the system to `dns.servers` until restore(). A second apply replaces
  // the first; the settings restore() goes back to stay those from before the first.
  virtual Status apply(const TunnelDns& dns) = 0;
  // Puts the system's own settings back. No error when nothing is applied.
  virtual Status restore() = 0;
};

// This machine's: systemd-resolved over D-Bus while it runs, else /etc/resolv.conf, replaced
// and restored from what is kept under `dataRoot`. The file is also restored here, at once, if an
// earlier engine left it replaced (a crash); the outcome of that is ignored: the next apply and
// restore try again.
std::unique_ptr<SystemDns> makeSystemDns(const std::string& dataRoot);

// This machine's own resolver configuration text (/etc/resolv.conf as the system wrote it), also
// while the layer has replaced the file: what reaches the physical network's DNS servers.
std::string systemResolverConfiguration(const std::string& dataRoot);

}  // namespace quillon::dns
