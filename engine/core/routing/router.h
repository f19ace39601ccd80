#pragma once
// Picks the outbound tag for a connection: the first rule whose matchers all hold, else none
// (the caller then takes the first outbound).

#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/handler.h"

namespace quillon::core {

class Router {
 public:
  explicit Router(std::vector<RoutingRule> rules) : rules_(std::move(rules)) {}
  std::optional<std::string> route(const Context& context) const;

 private:
  std::vector<RoutingRule> rules_;
};

bool ruleMatches(const RoutingRule& rule, const Context& context);

}  // namespace quillon::core
