/*
 * Decodes an outbound's text, checks its protocol, sets the tag and has the core build a handler
 * from it. vpnHandlers does this twice with the same text under two tags, and its caller receives
 * both handlers or an error.
 */
#include "tunnel/handlers.h"

#include "core/build_handler.h"
#include "core/config/outbound_config.h"

namespace quillon::tunnel {

Result<core::HandlerPtr> buildHandler(core::Instance& instance, std::string_view outbound, const std::string& tag,
                                      std::string_view protocol) {
  auto config = core::decodeOutbound(outbound);
  if (!config) return config.error();
  if (config->protocol != protocol) return Error("unsupported protocol");
  config->tag = tag;
  return core::buildHandler(instance, *config);
}

Result<std::pair<core::HandlerPtr, core::HandlerPtr>> vpnHandlers(core::Instance& instance,
                                                                   std::string_view outbound) {
  auto proxy = buildHandler(instance, outbound, "proxy", "vless");
  if (!proxy) return proxy.error();
  auto probe = buildHandler(instance, outbound, "probe-proxy", "vless");
  // The caller would see only the error, so the first handler has to be closed here.
  if (!probe) {
    (void)(*proxy)->close();
    return probe.error();
  }
  return std::pair{*proxy, *probe};
}

}  // namespace quillon::tunnel
