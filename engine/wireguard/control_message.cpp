/*
 * Defines the text that crosses the control socket: the request line and the filter for failure
 * texts, along with the socket's path.
 */
#include <nlohmann/json.hpp>
#include <regex>

#include "wireguard/control_socket.h"

namespace quillon::wireguard {

std::string controlSocketPath(const std::string& directory) {
  return directory + "/" + kControlSocketName + ".sock";
}

bool crossableFailure(const std::string& text) {
  // "control_dns" and "control_connection_tls" match; "control_connection_" does not, since an
  // underscore needs a character after it. The size test comes first, so the regex sees at most 96
  // characters.
  static const std::regex pattern("^control_(dns|connection(?:_[a-z0-9]+)*)$");
  return text.size() <= kFailureTextLimit && std::regex_match(text, pattern);
}

std::string safeWGControlFailure(const Error& error) {
  if (crossableFailure(error.text())) return error.text();
  return "control_connection_transport";
}

std::string encodeControlMessage(const channel::Request& r) {
  nlohmann::ordered_json outbound = nullptr;
  // Parsing without exceptions yields a discarded value for bad JSON, which is then sent as null,
  // like an empty text.
  if (!r.Outbound.empty()) outbound = nlohmann::ordered_json::parse(r.Outbound, nullptr, false);
  if (outbound.is_discarded()) outbound = nullptr;
  nlohmann::ordered_json j = {
      {"slot", r.Slot},       {"version", r.Version}, {"owner", r.Owner},   {"clear", r.Clear},
      {"configuration", r.Configuration},             {"host", r.Host},     {"port", r.Port},
      {"id", r.ID},           {"method", r.Method},   {"outbound", outbound}, {"killSwitch", r.Kill},
      {"path", r.Path},       {"httpMethod", r.HTTPMethod},                 {"body", r.Body},
      {"token", r.Token}};
  // dump escapes line breaks inside strings, so the added one is the only one and marks the
  // message's end.
  return j.dump() + "\n";
}

}  // namespace quillon::wireguard
