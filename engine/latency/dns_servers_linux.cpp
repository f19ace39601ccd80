/*
 * Finds the DNS servers of an interface from the system's text files, most specific source first:
 * the link's own state, then the resolver configuration the DNS layer holds, then
 * systemd-resolved's upstream list if that configuration names only loopback servers. The two
 * parsers keep the order of the text and skip what does not parse as an address, so a malformed
 * entry shortens the list instead of failing it.
 */
#include <boost/system/error_code.hpp>
#include <fstream>
#include <optional>
#include <sstream>

#include "dns/system_dns.h"
#include "latency/dns_servers.h"
#include "quillon/build_settings.h"

namespace quillon::latency {

namespace ip = boost::asio::ip;

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void addAddress(std::vector<ip::address>& out, std::string word) {
  // resolved writes "addr%ifindex#name" and "[addr]:port"; only the address is of use here.
  if (auto cut = word.find_first_of("%#"); cut != std::string::npos) word.resize(cut);
  boost::system::error_code ec;
  ip::address a = ip::make_address(word, ec);
  if (!ec) out.push_back(a);
}

// False for an empty list, so a configuration without servers is returned as it is and the
// upstream file is not consulted.
bool onlyStub(const std::vector<ip::address>& servers) {
  for (const auto& s : servers)
    if (!s.is_loopback()) return false;
  return !servers.empty();
}

class LinuxDnsServers final : public DnsServerSource {
 public:
  std::vector<ip::address> servers(const InterfaceRow& iface) override {
    if (auto link = readFile("/run/systemd/resolve/netif/" + std::to_string(iface.index))) {
      auto servers = resolvedLinkServers(*link);
      // A link file without servers counts as no answer, and the search goes on.
      if (!servers.empty()) return servers;
    }
    // While a tunnel runs, /etc/resolv.conf names the tunnel's server: the system's own text
    // is the one the DNS layer keeps.
    auto servers = resolvConfServers(dns::systemResolverConfiguration(settings::kDataRoot));
    if (onlyStub(servers)) {
      // Once this file opens, its list is final even when empty; if it cannot be opened, the
      // loopback servers are returned.
      if (auto upstream = readFile("/run/systemd/resolve/resolv.conf")) return resolvConfServers(*upstream);
    }
    return servers;
  }
};

}  // namespace

std::vector<ip::address> resolvConfServers(const std::string& text) {
  std::vector<ip::address> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (words >> keyword >> value && keyword == "nameserver") addAddress(out, value);
  }
  return out;
}

std::vector<ip::address> resolvedLinkServers(const std::string& text) {
  std::vector<ip::address> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("SERVERS=", 0) != 0) continue;
    // Skips the 8 characters of the SERVERS= prefix.
    std::istringstream words(line.substr(8));
    std::string word;
    while (words >> word) addAddress(out, word);
  }
  return out;
}

DnsServerSource& systemDnsServers() {
  static LinuxDnsServers source;
  return source;
}

}  // namespace quillon::latency
