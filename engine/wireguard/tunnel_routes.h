#pragma once
// Where the WireGuard interface's traffic goes. A family whose allowed prefixes include its
// default route is sent into the tunnel by policy routing, as wg-quick does: everything that
// does not carry the engine's mark looks up a table of the tunnel's own (and the main table
// first, for its routes that are more specific than a default), while the device's own
// packets to its endpoints carry the mark and keep the main table, so they never loop into
// the tunnel. Other allowed prefixes are plain routes through the device in the main table.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "wireguard/wireguard_config.h"

namespace quillon::wireguard {

inline constexpr std::uint32_t kTunnelTable = 51820;
// Ahead of the main table's rule (32766).
inline constexpr std::uint32_t kSuppressRulePriority = 32760;
inline constexpr std::uint32_t kTunnelRulePriority = 32761;

struct RoutePlan {
  bool fullV4 = false, fullV6 = false;
  std::vector<WireGuardPrefix> tunnelTable;  // routes in kTunnelTable
  std::vector<WireGuardPrefix> mainTable;    // routes in the main table
  bool full() const { return fullV4 || fullV6; }
};

RoutePlan planRoutes(const WireGuardSettings& settings);

// Applies the plan for the device `index`; `mark` is what the device's own sockets carry.
Status applyRoutes(int index, const RoutePlan& plan, std::uint32_t mark);
// Removes the rules of the plan (routes go with the device). Also clears rules left by a
// service that was killed.
void removeRules(std::uint32_t mark);

// Link MTU and up, and the interface addresses.
Status configureTunnelLink(int index, unsigned mtu);
Status addTunnelAddress(int index, const WireGuardPrefix& prefix);

}  // namespace quillon::wireguard
