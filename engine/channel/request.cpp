/*
 * Decodes one request line into a Request. The line is parsed as JSON first, and the known members
 * are copied out with type checks; unknown members are ignored. The outbound member is then cut
 * from the original text rather than re-serialised, by a small scanner that relies on the parse
 * having succeeded. An outbound nested too deeply does not fail the line: it sets OutboundError,
 * which the connect method returns as its failure.
 */
#include "channel/request.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace quillon::channel {

using nlohmann::json;

namespace {

// Each known member checks its JSON type; a mismatch fails the whole line.
bool takeText(const json& object, const char* name, std::string& field) {
  auto it = object.find(name);
  // An absent or null member counts as success and leaves the field as it was, so only a wrong
  // type fails.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

bool takeBool(const json& object, const char* name, bool& field) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  field = it->get<bool>();
  return true;
}

// Integers only: 1.5, 1e3 and values beyond the signed 64-bit range do not decode.
bool takeInt64(const json& object, const char* name, std::int64_t& field) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, so 443 takes this branch and -1 the one
  // below. The range check must come before the cast, which would turn 9223372036854775808
  // negative.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    field = static_cast<std::int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  field = it->get<std::int64_t>();
  return true;
}

// The text is already known to be valid JSON; these only find where things end.
std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') ++at;
    else if (text[at] == '"') return at + 1;
  }
  return text.size();
}

std::size_t skipValue(std::string_view text, std::size_t at) {
  if (text[at] == '"') return skipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while (at < text.size()) {
      char c = text[at];
      // Strings are skipped whole so brackets inside them do not count: {"a":"}"} ends at its last
      // brace, not the quoted one.
      if (c == '"') {
        at = skipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
         text[at] != '\t' && text[at] != '\r' && text[at] != '\n')
    ++at;
  return at;
}

// How deeply arrays and objects nest in a valid JSON text.
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      at = skipString(text, at);
      continue;
    }
    // [[1],{}] reaches 2: the inner pair are siblings, and the first closes before the second
    // opens.
    if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
    ++at;
  }
  return deepest;
}

// The bytes of the last top-level member named `name` (the one a parser keeps), if any.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t at = skipSpace(text, 0) + 1;  // past '{'
  while (true) {
    at = skipSpace(text, at);
    if (at >= text.size() || text[at] == '}') break;
    std::size_t keyEnd = skipString(text, at);
    std::string_view keyToken = text.substr(at, keyEnd - at);
    at = skipSpace(text, keyEnd) + 1;  // past ':'
    at = skipSpace(text, at);
    std::size_t valueEnd = skipValue(text, at);
    // Keys may be written with escapes ("out\u0062ound"), so compare decoded keys.
    bool same = keyToken.find('\\') == std::string_view::npos
                    ? keyToken.substr(1, keyToken.size() - 2) == name
                    : json::parse(keyToken).get<std::string>() == name;
    // A repeat overwrites the earlier find: {"outbound":1,"outbound":{}} gives {}, the same member
    // that object.find sees in the parsed line.
    if (same) found = text.substr(at, valueEnd - at);
    at = skipSpace(text, valueEnd);
    if (at < text.size() && text[at] == ',') ++at;
  }
  return found;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check rejects it too.
  json object = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;

  Request r;
  bool ok = takeText(object, "slot", r.Slot) && takeText(object, "version", r.Version) &&
            takeText(object, "owner", r.Owner) && takeBool(object, "clear", r.Clear) &&
            takeText(object, "configuration", r.Configuration) && takeText(object, "host", r.Host) &&
            takeInt64(object, "port", r.Port) && takeInt64(object, "id", r.ID) &&
            takeText(object, "method", r.Method) && takeBool(object, "killSwitch", r.Kill) &&
            takeText(object, "path", r.Path) && takeText(object, "httpMethod", r.HTTPMethod) &&
            takeText(object, "body", r.Body) && takeText(object, "token", r.Token);
  if (!ok) return std::nullopt;

  if (auto it = object.find("outbound"); it != object.end() && !it->is_null()) {
    // Taken from the line itself, so number spelling, member order and repeated members inside it
    // stay as sent.
    if (auto raw = rawMember(line, "outbound")) {
      if (nestingDepth(*raw) > kOutboundDepthLimit) r.OutboundError = "outbound nested too deeply";
      else r.Outbound = std::string(*raw);
    }
  }
  return r;
}

}  // namespace quillon::channel
