/*
 * Compares the generated tunnel configuration with a full expected document. Both sides are parsed
 * first, so spacing and member order do not matter, while the order of array entries, such as the
 * routing rules, does.
 */
#include "tunnel/tunnel_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillon/build_settings.h"

using nlohmann::json;
using quillon::tunnel::tunnelConfig;

TEST(TunnelConfig, DocumentForAColdStart) {
  // The raw string is interrupted to insert the resolver addresses from the build settings, so a
  // change there needs no change here.
  json want = json::parse(R"({
    "log": {"loglevel": "none"},
    "dns": {"servers": [")" + std::string(quillon::settings::kResolverURLs[0]) + R"(", ")" +
                          std::string(quillon::settings::kResolverURLs[1]) + R"("]},
    "inbounds": [{"tag": "tun", "protocol": "tun", "settings": {
      "name": "Quillon", "desc": "Quillon VPN", "mtu": 1280,
      "gateway": ["172.31.255.1/30", "fdfe:dcba:9876::1/126"],
      "dns": ["172.31.255.2"],
      "autoSystemRoutingTable": ["0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"],
      "autoOutboundsInterface": "auto",
      "autoSystemWfpBlockLeak": ["dns", "misconfigtun"]}}],
    "outbounds": [{"tag": "block", "protocol": "blackhole"},
                  {"tag": "control-direct", "protocol": "freedom"},
                  {"tag": "dns", "protocol": "dns"}],
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["tun"], "port": "53", "outboundTag": "dns"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}
  })");
  EXPECT_EQ(json::parse(tunnelConfig(true)), want);
}

TEST(TunnelConfig, KillSwitchChangesOnlyTheLeakBlocking) {
  json with = json::parse(tunnelConfig(true));
  json without = json::parse(tunnelConfig(false));
  auto& leak = without["inbounds"][0]["settings"]["autoSystemWfpBlockLeak"];
  EXPECT_EQ(leak, json::array());
  // leak refers into the document, so this writes the blocking entries back; if the two are then
  // equal, nothing else differed.
  leak = json::array({"dns", "misconfigtun"});
  EXPECT_EQ(without, with);
}
