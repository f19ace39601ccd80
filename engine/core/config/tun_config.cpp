// The "tun" inbound and its settings.
#include <charconv>

#include "core/config/document.h"
#include "core/config/try.h"

namespace quillon::core {

using json::Json;

Result<Prefix> parsePrefix(std::string_view text, bool requireLength) {
  auto slash = text.find('/');
  // With no slash, find returned npos, and substr then takes the whole text.
  std::string addr(text.substr(0, slash));
  boost::system::error_code ec;
  Prefix p;
  p.address = boost::asio::ip::make_address(addr, ec);
  if (ec) return Error("\"" + std::string(text) + "\" is not an IP prefix");
  unsigned max = p.address.is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) {
    if (requireLength) return Error("\"" + std::string(text) + "\" has no prefix length");
    p.length = max;
    return p;
  }
  auto len = text.substr(slash + 1);
  // from_chars stops at the first non-digit, so the end pointer must reach the end of the text:
  // "24x" fails there, "/" fails as empty, and "/33" on an IPv4 address fails against max.
  auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), p.length);
  if (len.empty() || err != std::errc() || end != len.data() + len.size() || p.length > max)
    return Error("\"" + std::string(text) + "\" has a bad prefix length");
  return p;
}

namespace {

// Reads the settings field by field and stops at the first error, so a partly filled TunConfig is
// not returned.
Result<TunConfig> readTun(const Json& s) {
  TunConfig t;
  QUILLON_TRY(t.name, json::text(json::member(s, "name"), "tun name"));
  // Linux interface names: at most 15 bytes, no "/" or whitespace.
  if (t.name.empty() || t.name.size() > 15 || t.name == "." || t.name == ".." ||
      t.name.find_first_of("/: \t\n") != std::string::npos)
    return Error("tun name must be 1-15 characters without '/', ':' or spaces");
  QUILLON_TRY(t.description, json::text(json::member(s, "desc"), "tun desc"));
  QUILLON_TRY(auto mtu, json::integer(json::member(s, "mtu"), "tun mtu", 576, 65535, 1500));
  t.mtu = static_cast<unsigned>(mtu);
  QUILLON_TRY(auto gateways, json::textList(json::member(s, "gateway"), "tun gateway"));
  for (const auto& g : gateways) {
    QUILLON_TRY(Prefix p, parsePrefix(g));
    auto& slot = p.address.is_v4() ? t.gateway4 : t.gateway6;
    if (slot) return Error("tun gateway has two addresses of one family");
    slot = p;
  }
  if (!t.gateway4 && !t.gateway6) return Error("tun gateway needs an address");
  // 1280 is the smallest link MTU IPv6 permits. An mtu of 1000 therefore passes with only an IPv4
  // gateway. This check has to follow the gateway loop, which fills gateway6.
  if (t.gateway6 && t.mtu < 1280) return Error("tun mtu must be at least 1280 with an IPv6 gateway");
  QUILLON_TRY(auto dns, json::textList(json::member(s, "dns"), "tun dns"));
  for (const auto& d : dns) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(d, ec);
    if (ec) return Error("tun dns \"" + d + "\" is not an IP address");
    t.dns.push_back(a);
  }
  QUILLON_TRY(auto routes, json::textList(json::member(s, "autoSystemRoutingTable"), "tun autoSystemRoutingTable"));
  for (const auto& r : routes) {
    QUILLON_TRY(Prefix p, parsePrefix(r));
    t.routes.push_back(p);
  }
  QUILLON_TRY(t.outboundsInterface,
              json::text(json::member(s, "autoOutboundsInterface"), "tun autoOutboundsInterface"));
  if (t.outboundsInterface.size() > 15) return Error("tun autoOutboundsInterface is too long");
  QUILLON_TRY(auto leak, json::textList(json::member(s, "autoSystemWfpBlockLeak"), "tun autoSystemWfpBlockLeak"));
  // Each value only switches its flag on, so order and repeats make no difference, and an empty
  // list leaves both flags at their defaults.
  for (const auto& l : leak) {
    if (l == "dns") t.blockDnsLeak = true;
    else if (l == "misconfigtun") t.blockMisconfiguredTun = true;
    else return Error("unknown tun autoSystemWfpBlockLeak value \"" + l + "\"");
  }
  return t;
}

}  // namespace

Result<InboundConfig> readInbound(const Json& value) {
  if (!value.is_object()) return Error("inbound must be an object");
  InboundConfig in;
  QUILLON_TRY(in.tag, json::text(json::member(value, "tag"), "inbound tag"));
  QUILLON_TRY(in.protocol, json::text(json::member(value, "protocol"), "inbound protocol"));
  if (in.protocol != "tun") return Error("unknown inbound protocol \"" + in.protocol + "\"");
  // The pointer is tested before it is dereferenced, so absent settings and settings of another
  // type give the same error.
  const Json* settings = json::member(value, "settings");
  if (!settings || !settings->is_object()) return Error("tun inbound settings must be an object");
  QUILLON_TRY(in.tun, readTun(*settings));
  return in;
}

}  // namespace quillon::core
