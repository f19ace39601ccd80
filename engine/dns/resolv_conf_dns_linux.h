#pragma once
// The DNS layer on the resolver configuration file (/etc/resolv.conf), for systems without
// systemd-resolved. The file is replaced atomically by one of ours; the original (a file, a link,
// or nothing) is kept in a folder of this backend's own first, and put back when the tunnel ends
// or, after a crash, at the next start. It is put back only while the file is still ours: a file
// that another program wrote meanwhile (a DHCP client) is newer than the kept one and stays.

#include <string>

#include "dns/system_dns.h"

namespace quillon::dns {

class ResolvConfDns final : public SystemDns {
 public:
  // file: the resolver configuration; stateDir: a root-only folder, created when needed.
  ResolvConfDns(std::string file, std::string stateDir);
  Status apply(const TunnelDns& dns) override;
  // Also what recovers the file after a crash: all it needs is in the state folder.
  Status restore() override;
  // The system's own configuration text: the kept original while ours stands in for it (the
  // name servers of the physical network), else the file as it is.
  std::string systemText() const;

 private:
  std::string file_;
  std::string stateDir_;
};

// Whether `file` hands the C library's lookups to systemd-resolved (a link into its runtime
// folder, or its stub listeners as the name servers).
bool fileHandsToResolved(const std::string& file);

}  // namespace quillon::dns
