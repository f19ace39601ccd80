#pragma once
// The kill switch's policy as data: which flows pass while everything else is blocked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "killswitch/filter.h"

namespace quillon::killswitch {

inline constexpr std::string_view kGuardName = "Quillon kill switch";  // session and sublayer
inline constexpr std::string_view kRuleNamePrefix = "Quillon: ";
inline constexpr std::string_view kTunnelDeviceName = "Quillon";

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

// The rule as the filter receives it: named, weighted and placed in the guard's sublayer.
Rule filterRule(const GuardRule& rule, Layer layer, SublayerKey sublayer);

}  // namespace quillon::killswitch
