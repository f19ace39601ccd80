#include "killswitch/guard_rules.h"

namespace quillon::killswitch {
namespace {

constexpr std::uint64_t kUdp = 17;
constexpr std::uint64_t kIcmpV6 = 58;

// DHCP client and server ports of each address family.
constexpr std::uint64_t dhcpClientPort(Layer layer) { return isV6(layer) ? 546 : 68; }
constexpr std::uint64_t dhcpServerPort(Layer layer) { return isV6(layer) ? 547 : 67; }

// Router solicitation and advertisement, neighbour solicitation and advertisement.
constexpr std::uint64_t kNeighbourDiscoveryTypes[] = {133, 134, 135, 136};

}  // namespace

std::vector<GuardRule> baseRules(Layer layer, std::uint32_t engineMark) {
  std::vector<GuardRule> rules;
  rules.push_back({"helper underlay", {equals(Field::socketMark, engineMark)}, Action::permit});
  rules.push_back({"loopback", {allFlags(kFlagLoopback)}, Action::permit});
  rules.push_back({"DHCP",
                   {equals(Field::ipProtocol, kUdp), equals(Field::localPort, dhcpClientPort(layer)),
                    equals(Field::remotePort, dhcpServerPort(layer))},
                   Action::permit});
  if (isV6(layer)) {
    for (std::uint64_t type : kNeighbourDiscoveryTypes)
      rules.push_back({"IPv6 neighbour discovery",
                       {equals(Field::ipProtocol, kIcmpV6), equals(Field::icmpType, type)},
                       Action::permit});
  }
  rules.push_back({"block outside tunnel", {}, Action::block});
  return rules;
}

GuardRule tunnelPermit(Layer layer, std::uint32_t deviceIndex) {
  const Field path = isConnect(layer) ? Field::nexthopInterface : Field::arrivalInterface;
  return {"selected tunnel",
          {equals(Field::localInterface, deviceIndex), equals(path, deviceIndex)},
          Action::permit};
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
