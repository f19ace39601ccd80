#pragma once
// The "blackhole" outbound: refuses every connection (with an HTTP 403 first, if so configured).

#include "core/config/outbound_config.h"
#include "core/outbound/outbound_base.h"

namespace quillon::core {

class Blackhole final : public OutboundBase {
 public:
  Blackhole(std::string tag, OutboundEnvPtr env, BlackholeSpec spec) : OutboundBase(std::move(tag), std::move(env)), spec_(spec) {}

 protected:
  boost::asio::awaitable<void> serve(const Context& context, const Link& link, Connection& connection) override;

 private:
  BlackholeSpec spec_;
};

}  // namespace quillon::core
