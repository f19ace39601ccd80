#pragma once
// The kill switch's policy as data: which flows pass while everything else is blocked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "killswitch/filter.h"
#include "net/tunnel_addresses.h"

namespace quillon::killswitch {

inline constexpr std::string_view kGuardName = "Quillon kill switch";  // session and sublayer
// The session and sublayer that keep the tunnel's addresses on the tunnel, kill switch or not.
inline constexpr std::string_view kAddressGuardName = "Quillon tunnel addresses";
inline constexpr std::string_view kRuleNamePrefix = "Quillon: ";
inline constexpr std::string_view kTunnelDeviceName = net::kTunnelDeviceName;

inline constexpr std::uint16_t kSublayerWeight = 65535;  // ahead of every other sublayer
// Every permit outweighs the block, so inside the sublayer the permits are consulted first.
inline constexpr std::uint16_t kPermitWeight = 100;
inline constexpr std::uint16_t kBlockWeight = 1;

struct GuardRule {
  std::string label;  // the rule's name without kRuleNamePrefix
  std::vector<Condition> conditions;
  Action action;
};

// The rules installed in one layer when the guard comes on, in the order they are added.
std::vector<GuardRule> baseRules(Layer layer, std::uint32_t engineMark);

// The permit for the tunnel device in one layer, added once the tunnel has started.
GuardRule tunnelPermit(Layer layer, std::uint32_t deviceIndex);

// An address prefix of one family: 4 or 16 bytes in network order and a length in bits.
struct AddressPrefix {
  std::string address;
  unsigned length = 0;
};

// The tunnel device's own prefixes, from its textual addresses; fails on a malformed one.
struct TunnelAddresses {
  AddressPrefix v4, v6;
};
Result<TunnelAddresses> tunnelAddresses(const std::string& v4, unsigned v4Length, const std::string& v6,
                                        unsigned v6Length);

// The rules that keep packets from the tunnel's own addresses off every other device in one
// layer: after a tunnel ends, sockets still bound to those addresses (a FIN, a retransmit)
// would otherwise send them out of the physical interface.
std::vector<GuardRule> tunnelAddressRules(Layer layer, const TunnelAddresses& addresses);

// DNS (UDP and TCP on 53, and 853) through the tunnel device only to `servers` (address
// literals of either family) in one layer: a permit per server of the layer's family and
// protocol, then the block of the rest. The block must not share a sublayer with the tunnel's
// permit, which outweighs it. Nothing in the receive layers: a query that never left gets no
// answer. Fails on a malformed server address.
Result<std::vector<GuardRule>> tunnelDnsRules(Layer layer, std::uint32_t deviceIndex,
                                              const std::vector<std::string>& servers);

// The rule as the filter receives it: named, weighted and placed in the guard's sublayer.
Rule filterRule(const GuardRule& rule, Layer layer, SublayerKey sublayer);

}  // namespace quillon::killswitch
