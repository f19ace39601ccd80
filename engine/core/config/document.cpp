/*
 * Turns the bytes of a configuration into a Config, section by section, and stops at the first
 * error. An absent or null section leaves its defaults. Inbounds, outbounds and rules go to
 * readers of their own, while this code keeps tags unique across the elements, which a reader of a
 * single element cannot see.
 */
#include "core/config/document.h"

#include <set>

#include "core/config/outbound_config.h"
#include "core/config/try.h"

namespace quillon::core {

using json::Json;

namespace {

// The core resolves through DNS-over-HTTPS only: "https://" + host + path.
Status checkDnsServer(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return Error("dns server \"" + url + "\" must be a DNS-over-HTTPS URL");
  std::string_view rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (host.empty() || host.find_first_of(" @?#") != std::string_view::npos)
    return Error("dns server \"" + url + "\" has no valid host");
  return okStatus();
}

}  // namespace

Result<Config> loadConfig(std::string_view bytes) {
  QUILLON_TRY(Json doc, json::parse(bytes, "configuration"));
  if (!doc.is_object()) return Error("configuration must be a JSON object");
  Config c;
  if (const Json* log = json::member(doc, "log")) {
    QUILLON_CHECK(json::objectOrAbsent(log, "log"));
    QUILLON_TRY(c.logLevel, json::text(json::member(*log, "loglevel"), "log loglevel", "none"));
    if (c.logLevel != "none" && c.logLevel != "error" && c.logLevel != "warning" && c.logLevel != "info" &&
        c.logLevel != "debug")
      return Error("unknown log loglevel \"" + c.logLevel + "\"");
  }
  if (const Json* dns = json::member(doc, "dns")) {
    QUILLON_CHECK(json::objectOrAbsent(dns, "dns"));
    const Json* servers = json::member(*dns, "servers");
    if (servers && !servers->is_array()) return Error("dns servers must be a list");
    if (servers) {
      for (const auto& s : *servers) {
        if (!s.is_string()) return Error("dns servers must be DNS-over-HTTPS URLs");
        QUILLON_CHECK(checkDnsServer(s.get_ref<const std::string&>()));
        c.dnsServers.push_back(s.get<std::string>());
      }
    }
  }
  // One set serves both kinds: the "in:" and "out:" prefixes let an inbound and an outbound share
  // a tag, while two of the same kind cannot. Inbounds without a tag are not entered, so several
  // may go untagged; a second outbound with an empty tag is refused as a repeat.
  std::set<std::string> tags;
  if (const Json* inbounds = json::member(doc, "inbounds")) {
    if (!inbounds->is_array()) return Error("inbounds must be a list");
    for (const auto& v : *inbounds) {
      QUILLON_TRY(auto in, readInbound(v));
      if (!in.tag.empty() && !tags.insert("in:" + in.tag).second) return Error("inbound tag \"" + in.tag + "\" is used twice");
      c.inbounds.push_back(std::move(in));
    }
  }
  if (const Json* outbounds = json::member(doc, "outbounds")) {
    if (!outbounds->is_array()) return Error("outbounds must be a list");
    for (const auto& v : *outbounds) {
      QUILLON_TRY(auto out, decodeOutboundValue(v));
      // Run only for its verdict: the spec is dropped and the config keeps the outbound's settings
      // as text.
      auto checked = validateOutbound(out);
      if (!checked) return Error::wrap("outbound \"" + out.tag + "\"", checked.error());
      if (!tags.insert("out:" + out.tag).second) return Error("outbound tag \"" + out.tag + "\" is used twice");
      c.outbounds.push_back(std::move(out));
    }
  }
  if (const Json* routing = json::member(doc, "routing")) {
    QUILLON_CHECK(json::objectOrAbsent(routing, "routing"));
    QUILLON_TRY(std::string strategy, json::text(json::member(*routing, "domainStrategy"), "routing domainStrategy", "AsIs"));
    if (strategy != "AsIs") return Error("routing domainStrategy \"" + strategy + "\" is not supported");
    if (const Json* rules = json::member(*routing, "rules")) {
      if (!rules->is_array()) return Error("routing rules must be a list");
      for (const auto& r : *rules) {
        QUILLON_TRY(auto rule, readRoutingRule(r));
        c.rules.push_back(std::move(rule));
      }
    }
  }
  return c;
}

}  // namespace quillon::core
