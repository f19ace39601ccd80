/*
 * Takes an outbound from JSON to a checked spec in two steps. Decoding checks the outer shape and
 * keeps the settings as compact text; validation parses that text again, picks a branch by
 * protocol and fills the matching member of the spec's variant. Between the two a caller may
 * change the tag or protocol, or supply a config it built itself, so validation relies on nothing
 * that decoding checked.
 */
#include "core/config/outbound_config.h"

#include "core/config/try.h"
#include "core/config/uuid.h"
#include "core/outbound/encryption/encryption_config.h"

namespace quillon::core {

using json::Json;

Result<OutboundConfig> decodeOutbound(std::string_view bytes) {
  QUILLON_TRY(Json value, json::parse(bytes, "outbound"));
  return decodeOutboundValue(value);
}

Result<OutboundConfig> decodeOutboundValue(const Json& value) {
  if (!value.is_object()) return Error("outbound must be a JSON object");
  OutboundConfig out;
  QUILLON_TRY(out.tag, json::text(json::member(value, "tag"), "outbound tag"));
  QUILLON_TRY(out.protocol, json::text(json::member(value, "protocol"), "outbound protocol"));
  if (out.protocol.empty()) return Error("outbound protocol is missing");
  const Json* settings = json::member(value, "settings");
  QUILLON_CHECK(json::objectOrAbsent(settings, "outbound settings"));
  // An absent object keeps the "{}" default, so validation has an object to parse either way.
  if (settings) out.settingsJson = json::dump(*settings);
  const Json* stream = json::member(value, "streamSettings");
  QUILLON_CHECK(json::objectOrAbsent(stream, "outbound streamSettings"));
  if (stream) out.streamSettingsJson = json::dump(*stream);
  return out;
}

namespace {

Result<VlessConfig> readVlessSettings(const Json& settings) {
  // Two layouts are read: address, port and user members side by side in the settings, or a server
  // in "vnext" with its user in "users". Both pointers start at the settings and move inwards only
  // for the second layout, so the code below serves both. More than one server or user is an error
  // rather than a silent choice of the first.
  const Json* server = &settings;
  const Json* user = &settings;
  if (const Json* vnext = json::member(settings, "vnext")) {
    if (!vnext->is_array() || vnext->size() != 1) return Error("vless settings.vnext must hold exactly one server");
    server = &(*vnext)[0];
    if (!server->is_object()) return Error("vless server must be an object");
    const Json* users = json::member(*server, "users");
    if (!users || !users->is_array() || users->size() != 1)
      return Error("vless server users must hold exactly one user");
    user = &(*users)[0];
    if (!user->is_object()) return Error("vless user must be an object");
  }
  VlessConfig v;
  QUILLON_TRY(v.address, json::text(json::member(*server, "address"), "vless server address"));
  // An address of only spaces and tabs counts as missing, as does an empty one.
  if (v.address.find_first_not_of(" \t") == std::string::npos) return Error("vless server address is missing");
  // Tested apart from the range so that a missing port gets its own message; the fallback 0 below
  // is then never used.
  if (!json::member(*server, "port")) return Error("vless server port is missing");
  QUILLON_TRY(auto port, json::integer(json::member(*server, "port"), "vless server port", 1, 65535, 0));
  v.port = static_cast<std::uint16_t>(port);
  QUILLON_TRY(std::string id, json::text(json::member(*user, "id"), "vless user id"));
  QUILLON_TRY(v.id, parseUserId(id));
  QUILLON_TRY(v.flow, json::text(json::member(*user, "flow"), "vless user flow"));
  if (!v.flow.empty() && v.flow != "xtls-rprx-vision" && v.flow != "xtls-rprx-vision-udp443")
    return Error("unknown vless flow \"" + v.flow + "\"");
  if (const Json* seed = json::member(*user, "testseed")) {
    if (!seed->is_array() || seed->size() != 4) return Error("vless user testseed must hold four numbers");
    for (std::size_t i = 0; i < 4; ++i) {
      // The element's address is never null, so a JSON null in the list is an error here and not a
      // fallback.
      QUILLON_TRY(auto n, json::integer(&(*seed)[i], "vless user testseed", 0, 0xffffffff, 0));
      v.testseed[i] = static_cast<std::uint32_t>(n);
    }
  }
  QUILLON_TRY(v.encryption, json::text(json::member(*user, "encryption"), "vless user encryption"));
  if (v.encryption.empty()) return Error("vless user encryption is missing (use \"none\")");
  if (v.encryption != "none" && !v.encryption.starts_with("mlkem768x25519plus."))
    return Error("unknown vless encryption \"" + v.encryption + "\"");
  return v;
}

Result<OutboundSpec> validateVless(OutboundSpec spec, const Json& settings, const Json& stream) {
  VlessSpec vless;
  QUILLON_TRY(vless.server, readVlessSettings(settings));
  QUILLON_TRY(vless.stream, readStreamConfig(stream));
  // Both accepted flow names count as vision. Without encryption they need the raw transport with
  // TLS or REALITY: ws with tls and encryption "none" is refused, while the same with an
  // encryption text passes this test.
  bool vision = !vless.server.flow.empty();
  bool encrypted = vless.server.encryption != "none";
  if (vision && !encrypted &&
      !(vless.stream.network == StreamNetwork::raw && vless.stream.security != StreamSecurity::none))
    return Error("XTLS only supports TLS and REALITY directly for now.");
  // Known and checked above, carried by the second part of the core.
  if (encrypted) QUILLON_CHECK(encryption::parseEncryptionConfig(vless.server.encryption));
  spec.protocol = std::move(vless);
  return spec;
}

Result<OutboundSpec> validateFreedom(OutboundSpec spec, const Json& settings) {
  FreedomSpec f;
  QUILLON_TRY(f.domainStrategy, json::text(json::member(settings, "domainStrategy"), "freedom domainStrategy", "AsIs"));
  static const char* const known[] = {"AsIs", "UseIP", "UseIPv4", "UseIPv6", "UseIPv4v6", "UseIPv6v4",
                                      "ForceIP", "ForceIPv4", "ForceIPv6", "ForceIPv4v6", "ForceIPv6v4"};
  bool ok = false;
  for (const char* k : known) ok = ok || f.domainStrategy == k;
  if (!ok) return Error("unknown freedom domainStrategy \"" + f.domainStrategy + "\"");
  // Refused when present with a value other than null, because ignoring them would send traffic in
  // another way than the settings ask.
  for (const char* unsupported : {"redirect", "fragment", "noises", "proxyProtocol"})
    if (json::member(settings, unsupported))
      return Error(std::string("freedom ") + unsupported + " is not supported");
  spec.protocol = f;
  return spec;
}

Result<OutboundSpec> validateBlackhole(OutboundSpec spec, const Json& settings) {
  BlackholeSpec b;
  const Json* response = json::member(settings, "response");
  QUILLON_CHECK(json::objectOrAbsent(response, "blackhole response"));
  if (response) {
    QUILLON_TRY(std::string type, json::text(json::member(*response, "type"), "blackhole response type", "none"));
    // Without a type, or without a response, the spec keeps httpResponse false.
    if (type == "http") b.httpResponse = true;
    else if (type != "none") return Error("unknown blackhole response type \"" + type + "\"");
  }
  spec.protocol = b;
  return spec;
}

}  // namespace

Result<OutboundSpec> validateOutbound(const OutboundConfig& config) {
  QUILLON_TRY(Json settings, json::parse(config.settingsJson, "outbound settings"));
  QUILLON_TRY(Json stream, json::parse(config.streamSettingsJson, "outbound streamSettings"));
  if (!settings.is_object()) return Error("outbound settings must be an object");
  if (!stream.is_object()) return Error("outbound streamSettings must be an object");
  OutboundSpec spec;
  spec.tag = config.tag;
  const std::string& p = config.protocol;
  // Only vless reads the stream settings; for the other protocols they must just be an object, and
  // dns reads no member of its settings either.
  if (p == "vless") return validateVless(std::move(spec), settings, stream);
  if (p == "freedom") return validateFreedom(std::move(spec), settings);
  if (p == "blackhole") return validateBlackhole(std::move(spec), settings);
  if (p == "dns") {
    spec.protocol = DnsSpec{};
    return spec;
  }
  return Error("unknown outbound protocol \"" + p + "\"");
}

}  // namespace quillon::core
