#pragma once
// What /etc/resolv.conf says while a tunnel runs, and whether a system's file hands lookups to
// systemd-resolved.

#include <string>
#include <string_view>
#include <vector>

namespace quillon::dns {

// The file that sends the C library's lookups to `servers` (at most three are read by it).
std::string tunnelResolvConf(const std::vector<std::string>& servers);

// Whether a resolver configuration hands lookups to systemd-resolved: a link into resolved's
// runtime folder, or a file whose name servers are its stub listeners.
bool handsToResolved(std::string_view linkTarget, std::string_view content);

}  // namespace quillon::dns
