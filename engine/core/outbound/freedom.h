#pragma once
// The "freedom" outbound: connects to the destination itself, resolving names with the
// system's resolver.

#include "core/config/outbound_config.h"
#include "core/outbound/outbound_base.h"

namespace quillon::core {

class Freedom final : public OutboundBase {
 public:
  Freedom(std::string tag, OutboundEnvPtr env, FreedomSpec spec) : OutboundBase(std::move(tag), std::move(env)), spec_(std::move(spec)) {}

 protected:
  boost::asio::awaitable<void> serve(const Context& context, const Link& link, Connection& connection) override;

 private:
  FreedomSpec spec_;
};

}  // namespace quillon::core
