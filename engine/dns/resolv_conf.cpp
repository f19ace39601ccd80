/*
 * Builds the name server text used while a tunnel runs, and judges from a link target or file text
 * whether lookups go to resolved's local stubs.
 */
#include "dns/resolv_conf.h"

#include <sstream>

namespace quillon::dns {

std::string tunnelResolvConf(const std::vector<std::string>& servers) {
  std::string text = "# Written by Quillon while its VPN tunnel runs; put back when the tunnel ends.\n";
  for (std::size_t i = 0; i < servers.size() && i < 3; ++i) text += "nameserver " + servers[i] + "\n";
  return text;
}

bool handsToResolved(std::string_view linkTarget, std::string_view content) {
  if (linkTarget.find("/run/systemd/resolve/") != std::string_view::npos) return true;
  std::istringstream lines{std::string(content)};
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // One other server settles it as false, even after a stub was seen.
    if (value != "127.0.0.53" && value != "127.0.0.54") return false;
    any = true;
  }
  // Still false when no nameserver line was found.
  return any;
}

}  // namespace quillon::dns
