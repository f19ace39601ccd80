/*
 * Tests a connection against the rules in their given order and returns the tag of the first
 * match, so a narrow rule must stand before a wider one.
 */
#include "core/routing/router.h"

#include <algorithm>

namespace quillon::core {

bool ruleMatches(const RoutingRule& rule, const Context& context) {
  // An empty list sets no condition, here and for ports.
  if (!rule.inboundTags.empty() &&
      std::find(rule.inboundTags.begin(), rule.inboundTags.end(), context.inboundTag) == rule.inboundTags.end())
    return false;
  const auto port = context.destination.port;
  // Both ends of a range count.
  if (!rule.ports.empty() &&
      std::none_of(rule.ports.begin(), rule.ports.end(), [port](const PortRange& r) { return port >= r.first && port <= r.last; }))
    return false;
  bool tcp = context.destination.network == Network::tcp;
  return tcp ? rule.tcp : rule.udp;
}

std::optional<std::string> Router::route(const Context& context) const {
  for (const auto& rule : rules_)
    if (ruleMatches(rule, context)) return rule.outboundTag;
  return std::nullopt;
}

}  // namespace quillon::core
