/*
 * Turns an outbound description into a handler. The JSON overload decodes and passes on to the
 * other, which validates the config into a spec and lets the protocol held by the spec choose what
 * is built.
 */
#include "core/build_handler.h"

#include "core/config/outbound_config.h"
#include "core/config/try.h"
#include "core/instance.h"
#include "core/outbound/blackhole.h"
#include "core/outbound/dns_outbound.h"
#include "core/outbound/freedom.h"
#include "core/outbound/vless.h"

namespace quillon::core {

Result<HandlerPtr> buildHandler(Instance& instance, std::string_view outboundJson) {
  QUILLON_TRY(OutboundConfig config, decodeOutbound(outboundJson));
  return buildHandler(instance, config);
}

Result<HandlerPtr> buildHandler(Instance& instance, const OutboundConfig& config) {
  // Checked before validation, so a config without a tag gets this error whatever else is wrong
  // with it.
  if (config.tag.empty()) return Error("outbound has no tag");
  QUILLON_TRY(OutboundSpec spec, validateOutbound(config));
  const auto& env = instance.env();
  if (auto* f = std::get_if<FreedomSpec>(&spec.protocol)) return HandlerPtr(std::make_shared<Freedom>(spec.tag, env, *f));
  if (auto* b = std::get_if<BlackholeSpec>(&spec.protocol))
    return HandlerPtr(std::make_shared<Blackhole>(spec.tag, env, *b));
  if (auto* v = std::get_if<VlessSpec>(&spec.protocol)) return makeVless(spec.tag, env, *v);
  // Reached by whatever the branches above do not match, so a protocol added to the variant needs
  // its own branch or it becomes a DNS outbound.
  return makeDnsOutbound(spec.tag, instance);
}

}  // namespace quillon::core
