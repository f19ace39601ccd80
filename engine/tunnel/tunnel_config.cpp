/*
 * Assembles the core's configuration from constants as nested JSON values and returns it as text;
 * the kill switch flag changes one list only.
 */
#include "tunnel/tunnel_config.h"

#include <nlohmann/json.hpp>

#include "net/tunnel_addresses.h"
#include "quillon/build_settings.h"

namespace quillon::tunnel {

using nlohmann::json;  // members sorted by name, as the core's own encoder writes them

std::string tunnelConfig(bool kill) {
  // An explicit empty array is written as [], where a default json value would be written as null.
  json leakBlocking = kill ? json::array({"dns", "misconfigtun"}) : json::array();
  using namespace net;
  json tun = {
      {"name", kTunnelDeviceName},
      {"desc", "Quillon VPN"},
      {"mtu", 1280},
      {"gateway", json::array({std::string(kTunnelAddressV4) + "/" + std::to_string(kTunnelPrefixV4),
                               std::string(kTunnelAddressV6) + "/" + std::to_string(kTunnelPrefixV6)})},
      {"dns", json::array({kTunnelDnsAddress})},
      {"autoSystemRoutingTable", json::array({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"})},
      {"autoOutboundsInterface", "auto"},
      {"autoSystemWfpBlockLeak", leakBlocking},
  };
  // The port 53 rule must stay first, as such traffic also matches the tcp,udp rule. No outbound
  // here is tagged "proxy", so that one has to come from outside the document.
  json document = {
      {"log", {{"loglevel", "none"}}},
      {"dns", {{"servers", json::array({settings::kResolverURLs[0], settings::kResolverURLs[1]})}}},
      {"inbounds", json::array({{{"tag", "tun"}, {"protocol", "tun"}, {"settings", tun}}})},
      {"outbounds", json::array({
                        {{"tag", "block"}, {"protocol", "blackhole"}},
                        {{"tag", "control-direct"}, {"protocol", "freedom"}},
                        {{"tag", "dns"}, {"protocol", "dns"}},
                    })},
      {"routing",
       {{"rules", json::array({
                      {{"type", "field"}, {"inboundTag", json::array({"tun"})}, {"port", "53"}, {"outboundTag", "dns"}},
                      {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}},
                  })}}},
  };
  return document.dump();
}

}  // namespace quillon::tunnel
