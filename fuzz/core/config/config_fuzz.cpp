// Configuration as the engine receives it: an outbound object made from a subscription's
// server, or a whole document. Reading and checking never fail other than with an error, and
// what passes keeps the promises the handlers are built on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/config/document.h"
#include "core/config/outbound_config.h"

using namespace quillon::core;

namespace {

void checkVless(const VlessSpec& vless) {
  const std::string& flow = vless.server.flow;
  if (!flow.empty() && flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443") std::abort();
  const std::string& encryption = vless.server.encryption;
  if (encryption != "none" && !encryption.starts_with("mlkem768x25519plus.")) std::abort();
}

void checkPrefix(const Prefix& p) {
  if (p.length > (p.address.is_v4() ? 32u : 128u)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto outbound = decodeOutbound(text)) {
    if (auto spec = validateOutbound(*outbound))
      if (const auto* vless = std::get_if<VlessSpec>(&spec->protocol)) checkVless(*vless);
  }
  if (auto config = loadConfig(text)) {
    for (const auto& inbound : config->inbounds) {
      if (inbound.tun.gateway4) checkPrefix(*inbound.tun.gateway4);
      if (inbound.tun.gateway6) checkPrefix(*inbound.tun.gateway6);
      for (const auto& route : inbound.tun.routes) checkPrefix(route);
    }
  }
  return 0;
}
