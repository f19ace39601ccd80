#pragma once
// One decoded request line of the engine's input channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::channel {

// Every member is optional; a missing or null member keeps its zero value.
struct Request {
  std::string Slot;
  std::string Version;
  std::string Owner;
  bool Clear = false;
  std::string Configuration;
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t ID = 0;
  std::string Method;
  std::string Outbound;  // the "outbound" value exactly as its bytes stood in the line
  bool Kill = false;
  std::string Path;
  std::string HTTPMethod;
  std::string Body;
  std::string Token;
  // Why "outbound" must be refused, found while the line was decoded (then Outbound is empty);
  // empty when it may be used. Not a member of the line.
  std::string OutboundError;

  friend bool operator==(const Request&, const Request&) = default;
};

// The deepest nesting of arrays and objects an outbound may have. The user interface builds
// objects of fewer than ten levels; the proxy core walks them recursively, so an outbound nested
// thousands of levels deep would overflow its stack.
inline constexpr int kOutboundDepthLimit = 64;

// Decodes one line. No value when the line is not a JSON object or a known member has the
// wrong type; unknown members are ignored.
std::optional<Request> decodeRequest(std::string_view line);

}  // namespace quillon::channel
