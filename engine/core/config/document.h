#pragma once
// The configuration document: "log", "dns", "inbounds", "outbounds", "routing".

#include <string_view>

#include "base/result.h"
#include "core/config/config.h"
#include "core/config/json_read.h"

namespace quillon::core {

// Reads and checks the whole document, every outbound included.
Result<Config> loadConfig(std::string_view bytes);

Result<InboundConfig> readInbound(const json::Json& value);
Result<RoutingRule> readRoutingRule(const json::Json& value);
// "53", "1000-2000", "53,443,1000-2000" (spaces allowed around the parts).
Result<std::vector<PortRange>> parsePortList(std::string_view text);
// "172.31.255.1/30", "fdfe:dcba:9876::1/126"; `defaultLength` applies when there is no "/".
Result<Prefix> parsePrefix(std::string_view text, bool requireLength = true);

}  // namespace quillon::core
