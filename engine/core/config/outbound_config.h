#pragma once
// Outbound objects: decoding (the JSON shape only, so the caller may check the protocol and
// set the tag) and validation into what a handler is made from.

#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/config/config.h"
#include "core/config/json_read.h"

namespace quillon::core {

struct FreedomSpec {
  std::string domainStrategy = "AsIs";
};
struct BlackholeSpec {
  bool httpResponse = false;  // "response": {"type": "http"}
};
struct DnsSpec {};
struct VlessSpec {
  VlessConfig server;
  StreamConfig stream;
};

struct OutboundSpec {
  std::string tag;
  std::variant<FreedomSpec, BlackholeSpec, DnsSpec, VlessSpec> protocol;
};

// An element of "outbounds" as bytes: an object with optional "tag", "protocol", "settings"
// and "streamSettings".
Result<OutboundConfig> decodeOutbound(std::string_view bytes);
Result<OutboundConfig> decodeOutboundValue(const json::Json& value);

// Every check of the settings and stream settings. Protocols, transports and securities that
// are known but not built yet fail here with "... is not implemented yet".
Result<OutboundSpec> validateOutbound(const OutboundConfig& config);

// The stream settings alone (also used by validateOutbound).
Result<StreamConfig> readStreamConfig(const json::Json& stream);

}  // namespace quillon::core
