/*
 * Points systemd-resolved at the tunnel's servers through three settings on the tunnel link, and
 * takes them back by reverting that link. `link_` is set only after all three succeed, and
 * restore() relies on it to know which link to revert.
 */
#include "dns/resolved_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace quillon::dns {

Result<std::vector<LinkServer>> linkServers(const std::vector<std::string>& servers) {
  std::vector<LinkServer> out;
  for (const std::string& text : servers) {
    LinkServer server;
    std::uint8_t bytes[16];
    // IPv4 is tried first and fills 4 of the 16 bytes; IPv6 fills all of them.
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) server = {AF_INET, {bytes, bytes + 4}};
    else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) server = {AF_INET6, {bytes, bytes + 16}};
    else return Error("invalid DNS server address");
    out.push_back(std::move(server));
  }
  return out;
}

Status ResolvedDns::apply(const TunnelDns& dns) {
  // Parsing comes before any bus call, so a bad address or an empty list leaves an earlier setup
  // untouched.
  auto servers = linkServers(dns.servers);
  if (!servers) return servers.error();
  if (servers->empty()) return Error("no DNS server to announce");
  // Moving from link 7 to link 9 reverts 7 first; the same index is simply overwritten.
  if (link_ != 0 && link_ != dns.interfaceIndex) (void)restore();

  // A half-announced link would take some lookups and not others: undo it on any failure.
  auto fail = [this, &dns](const char* step, const Error& error) -> Status {
    (void)bus_.revertLink(dns.interfaceIndex);
    link_ = 0;
    return Error::wrap(step, error);
  };
  if (Status s = bus_.setLinkDns(dns.interfaceIndex, *servers); !s) return fail("announce tunnel DNS", s.error());
  if (Status s = bus_.setLinkDomains(dns.interfaceIndex, {{".", true}}); !s)
    return fail("route every name to tunnel DNS", s.error());
  if (Status s = bus_.setLinkDefaultRoute(dns.interfaceIndex, true); !s)
    return fail("make tunnel DNS the default", s.error());
  link_ = dns.interfaceIndex;
  return okStatus();
}

Status ResolvedDns::restore() {
  if (link_ == 0) return okStatus();
  Status reverted = bus_.revertLink(link_);
  link_ = 0;
  if (!reverted) return Error::wrap("revert tunnel DNS", reverted.error());
  return okStatus();
}

}  // namespace quillon::dns
