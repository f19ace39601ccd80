// Routing rules of type "field" with the matchers the core carries.
#include <charconv>

#include "core/config/document.h"
#include "core/config/try.h"

namespace quillon::core {

using json::Json;

namespace {

// Returns a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::uint16_t> parsePort(std::string_view s) {
  s = trim(s);
  unsigned v = 0;
  // from_chars takes no leading space, takes no sign for an unsigned type and stops at the first
  // other character. Comparing the end with the end of the text thus refuses "80x" and "-80".
  // Reading into an unsigned lets 70000 arrive whole and fail the 65535 test; port 0 is accepted.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535)
    return Error("routing port \"" + std::string(s) + "\" is not a port number");
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<std::vector<PortRange>> parsePortList(std::string_view text) {
  std::vector<PortRange> out;
  std::size_t start = 0;
  // For "53, 1000-2000" the first round finds the comma at 2 and adds 53-53, the second starts at
  // 3, splits at the dash and adds 1000-2000. After a trailing comma the start equals the text's
  // length, which substr allows, and the empty part is refused.
  for (;;) {
    auto comma = text.find(',', start);
    auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (part.empty()) return Error("routing port list has an empty part");
    auto dash = part.find('-');
    PortRange r;
    if (dash == std::string_view::npos) {
      QUILLON_TRY(r.first, parsePort(part));
      r.last = r.first;
    } else {
      QUILLON_TRY(r.first, parsePort(part.substr(0, dash)));
      QUILLON_TRY(r.last, parsePort(part.substr(dash + 1)));
      if (r.first > r.last) return Error("routing port range \"" + std::string(part) + "\" is reversed");
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<RoutingRule> readRoutingRule(const Json& value) {
  if (!value.is_object()) return Error("routing rule must be an object");
  RoutingRule rule;
  // Looks at names alone, so an unknown member is refused even when its value is null. "ruleTag"
  // is let through but not read.
  for (const auto& [key, v] : value.items()) {
    if (key != "type" && key != "inboundTag" && key != "port" && key != "network" && key != "outboundTag" &&
        key != "ruleTag")
      // A matcher the core does not evaluate would widen the rule silently.
      return Error("routing rule member \"" + key + "\" is not supported");
  }
  QUILLON_TRY(std::string type, json::text(json::member(value, "type"), "routing rule type", "field"));
  if (type != "field") return Error("unknown routing rule type \"" + type + "\"");
  QUILLON_TRY(rule.outboundTag, json::text(json::member(value, "outboundTag"), "routing rule outboundTag"));
  if (rule.outboundTag.empty()) return Error("routing rule needs an outboundTag");
  // A lone text stands for a list of one.
  if (const Json* tags = json::member(value, "inboundTag")) {
    if (tags->is_string()) rule.inboundTags.push_back(tags->get<std::string>());
    else {
      QUILLON_TRY(rule.inboundTags, json::textList(tags, "routing rule inboundTag"));
    }
  }
  if (const Json* port = json::member(value, "port")) {
    if (port->is_string()) {
      QUILLON_TRY(rule.ports, parsePortList(port->get_ref<const std::string&>()));
    } else {
      QUILLON_TRY(auto p, json::integer(port, "routing rule port", 0, 65535, 0));
      // A plain number becomes a range of one port, 443 giving 443-443.
      rule.ports.push_back({static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p)});
    }
  }
  if (const Json* network = json::member(value, "network")) {
    std::vector<std::string> names;
    if (network->is_string()) {
      std::string_view s = network->get_ref<const std::string&>();
      std::size_t start = 0;
      for (;;) {
        auto comma = s.find(',', start);
        names.emplace_back(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      QUILLON_TRY(names, json::textList(network, "routing rule network"));
    }
    // Both start out true for a rule without "network"; once it is given, only the named ones may
    // be set. "tcp, udp" splits into two trimmed names and sets both.
    rule.tcp = rule.udp = false;
    for (const auto& n : names) {
      if (n == "tcp") rule.tcp = true;
      else if (n == "udp") rule.udp = true;
      else return Error("unknown routing rule network \"" + n + "\"");
    }
  }
  return rule;
}

}  // namespace quillon::core
