/*
 * Builds the kill switch's rules as plain data, layer by layer, without touching the system. The
 * builders return labelled conditions with a permit or a block, and filterRule() turns one into a
 * rule for the filter by adding the name prefix, the sublayer and a weight taken from the action.
 * Ports and addresses are expressed as local and remote, so the DHCP rule, for one, serves both
 * directions unchanged. Textual addresses are parsed to network-order bytes before they go into a
 * condition.
 */
#include "killswitch/guard_rules.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace quillon::killswitch {
namespace {

constexpr std::uint64_t kTcp = 6;
constexpr std::uint64_t kUdp = 17;
constexpr std::uint64_t kIcmpV6 = 58;

// DHCP client and server ports of each address family.
constexpr std::uint64_t dhcpClientPort(Layer layer) { return isV6(layer) ? 546 : 68; }
constexpr std::uint64_t dhcpServerPort(Layer layer) { return isV6(layer) ? 547 : 67; }

// Router solicitation and advertisement, neighbour solicitation and advertisement.
constexpr std::uint64_t kNeighbourDiscoveryTypes[] = {133, 134, 135, 136};

// Plain DNS over both protocols, DNS over TLS and over QUIC.
struct DnsService {
  std::uint64_t protocol;
  std::uint64_t port;
  const char* name;
};
constexpr DnsService kDnsServices[] = {
    {kUdp, 53, "DNS UDP"}, {kTcp, 53, "DNS TCP"}, {kTcp, 853, "DNS over TLS"}, {kUdp, 853, "DNS over QUIC"}};

}  // namespace

// Gives four rules in an IPv4 layer and eight in an IPv6 one, where neighbour discovery adds one
// per ICMPv6 type.
std::vector<GuardRule> baseRules(Layer layer, std::uint32_t engineMark) {
  std::vector<GuardRule> rules;
  rules.push_back({"helper underlay", {equals(Field::socketMark, engineMark)}, Action::permit});
  rules.push_back({"loopback", {allFlags(kFlagLoopback)}, Action::permit});
  rules.push_back({"DHCP",
                   {equals(Field::ipProtocol, kUdp), equals(Field::localPort, dhcpClientPort(layer)),
                    equals(Field::remotePort, dhcpServerPort(layer))},
                   Action::permit});
  if (isV6(layer)) {
    // The conditions of a rule must hold together, so four types need four rules.
    for (std::uint64_t type : kNeighbourDiscoveryTypes)
      rules.push_back({"IPv6 neighbour discovery",
                       {equals(Field::ipProtocol, kIcmpV6), equals(Field::icmpType, type)},
                       Action::permit});
  }
  // No conditions, so it matches whatever the permits left over; its lower weight keeps it behind
  // permits added later, such as the tunnel's.
  rules.push_back({"block outside tunnel", {}, Action::block});
  return rules;
}

GuardRule tunnelPermit(Layer layer, std::uint32_t deviceIndex) {
  // The next-hop interface can be matched just in the connect layers and the arrival interface in
  // the receive layers; the wrong one makes the rule fail to build.
  const Field path = isConnect(layer) ? Field::nexthopInterface : Field::arrivalInterface;
  return {"selected tunnel",
          {equals(Field::localInterface, deviceIndex), equals(path, deviceIndex)},
          Action::permit};
}

Result<TunnelAddresses> tunnelAddresses(const std::string& v4, unsigned v4Length, const std::string& v6,
                                        unsigned v6Length) {
  std::uint8_t bytes4[4], bytes6[16];
  // inet_pton() returns 1 for a well-formed address alone. A length of 0 is refused, as the prefix
  // would cover every address.
  if (::inet_pton(AF_INET, v4.c_str(), bytes4) != 1 || v4Length == 0 || v4Length > 32 ||
      ::inet_pton(AF_INET6, v6.c_str(), bytes6) != 1 || v6Length == 0 || v6Length > 128)
    return Error("invalid tunnel address");
  // Built from a byte range, because an address may contain zero bytes that would end a C string.
  return TunnelAddresses{{std::string(bytes4, bytes4 + 4), v4Length}, {std::string(bytes6, bytes6 + 16), v6Length}};
}

std::vector<GuardRule> tunnelAddressRules(Layer layer, const TunnelAddresses& addresses) {
  const AddressPrefix& prefix = isV6(layer) ? addresses.v6 : addresses.v4;
  // The source of a packet this host sends is its local address; of one it receives, the remote.
  const Field source = isConnect(layer) ? Field::localAddress : Field::remoteAddress;
  return {
      {"loopback", {allFlags(kFlagLoopback)}, Action::permit},
      // By name: the device is created anew by every tunnel, and the rule holds between tunnels.
      {"tunnel device", {namedInterface(std::string(kTunnelDeviceName))}, Action::permit},
      {"tunnel address outside tunnel", {inPrefix(source, prefix.address, prefix.length)}, Action::block},
  };
}

Result<std::vector<GuardRule>> tunnelDnsRules(Layer layer, std::uint32_t deviceIndex,
                                              const std::vector<std::string>& servers) {
  const int family = isV6(layer) ? AF_INET6 : AF_INET;
  std::vector<std::string> own;  // the servers of the layer's family, in network order
  // Servers are checked in the receive layers too, which return no rules, so a malformed one fails
  // in whichever layer is asked for. A valid one of the other family is skipped.
  for (const auto& server : servers) {
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, server.c_str(), bytes) == 1) {
      if (family == AF_INET) own.emplace_back(bytes, bytes + 4);
    } else if (::inet_pton(AF_INET6, server.c_str(), bytes) == 1) {
      if (family == AF_INET6) own.emplace_back(bytes, bytes + 16);
    } else {
      return Error("invalid DNS server address");
    }
  }
  std::vector<GuardRule> rules;
  if (!isConnect(layer)) return rules;
  const unsigned length = family == AF_INET6 ? 128 : 32;
  // Two servers of the layer's family give 4 * (2 + 1) = 12 rules; with none, the four blocks
  // remain and these DNS services are refused throughout the tunnel.
  for (const DnsService& dns : kDnsServices) {
    std::vector<Condition> service{equals(Field::nexthopInterface, deviceIndex), equals(Field::ipProtocol, dns.protocol),
                                   equals(Field::remotePort, dns.port)};
    for (const auto& address : own) {
      std::vector<Condition> toServer = service;
      toServer.push_back(inPrefix(Field::remoteAddress, address, length));
      rules.push_back({std::string(dns.name) + " to the tunnel's DNS", std::move(toServer), Action::permit});
    }
    rules.push_back({std::string(dns.name) + " elsewhere through the tunnel", std::move(service), Action::block});
  }
  return rules;
}

Rule filterRule(const GuardRule& rule, Layer layer, SublayerKey sublayer) {
  return Rule{std::string(kRuleNamePrefix) + rule.label,
              layer,
              sublayer,
              rule.action == Action::permit ? kPermitWeight : kBlockWeight,
              rule.conditions,
              rule.action};
}

}  // namespace quillon::killswitch
