#pragma once
// The DNS servers configured for a network interface (never the tunnel's own).

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "latency/physical_interface.h"

namespace quillon::latency {

class DnsServerSource {
 public:
  virtual ~DnsServerSource() = default;
  virtual std::vector<boost::asio::ip::address> servers(const InterfaceRow& iface) = 0;
};

// Addresses from the "nameserver" lines of a resolv.conf text, in order.
std::vector<boost::asio::ip::address> resolvConfServers(const std::string& text);

// Addresses from a systemd-resolved link state text ("SERVERS=a b c").
std::vector<boost::asio::ip::address> resolvedLinkServers(const std::string& text);

// systemd-resolved's servers of the link when it manages the link; else /etc/resolv.conf, or
// resolved's upstream list when /etc/resolv.conf only names its local stub.
DnsServerSource& systemDnsServers();

}  // namespace quillon::latency
