/*
 * Picks the interface of the cheapest default route whose link counts as physical, by joining the
 * route rows to the link rows on the interface index.
 */
#include "latency/physical_interface.h"

#include <optional>

namespace quillon::latency {

namespace {

bool physical(const LinkRow& link) {
  if (!link.up || link.loopback || link.virtualTunnel) return false;
  if (link.kind == "tun" || link.kind == "wireguard") return false;
  return link.name != kTunnelDeviceName && link.name != kWireGuardDeviceName;
}

}  // namespace

Result<InterfaceRow> latencyInterface(InterfaceTable& table, Family family) {
  auto routes = table.defaultRoutes(family);
  if (!routes) return Error("physical latency unavailable");
  auto links = table.links();
  if (!links) return Error("physical latency unavailable");
  std::optional<InterfaceRow> best;
  std::uint64_t bestCost = 0;
  for (const DefaultRoute& route : *routes) {
    const LinkRow* link = nullptr;
    for (const LinkRow& l : *links)
      if (l.index == route.ifindex) link = &l;
    // A route whose index has no link row is skipped, like one through a tunnel.
    if (!link || !physical(*link)) continue;
    // Linux keeps no separate interface metric: the route's metric is the whole cost.
    std::uint64_t cost = route.metric;
    // With metrics 600, 100 and 100 the second route wins: only a strictly lower cost replaces the
    // best so far.
    if (!best || cost < bestCost) {
      best = InterfaceRow{link->index, link->name};
      bestCost = cost;
    }
  }
  if (!best) return Error("physical latency unavailable");
  return *best;
}

}  // namespace quillon::latency
