#include "channel/reply.h"

#include <string_view>

namespace quillon::channel {

namespace {
constexpr std::string_view kControlDNS = "control DNS unavailable";
constexpr std::string_view kConnectionPrefix = "control_connection_";
constexpr char kFailureText[] = "VPN operation failed";
}  // namespace

std::string replyCode(const Error& error) {
  const std::string& text = error.text();
  if (text == kControlDNS) return "control_dns";
  if (text.starts_with(kConnectionPrefix)) return text;
  return "operation";
}

std::string encodeReply(const Reply& reply) {
  Json object;
  object["id"] = reply.id;
  object["result"] = reply.error ? Json(nullptr) : reply.result;
  if (reply.error) {
    object["error"] = kFailureText;
    object["code"] = replyCode(*reply.error);
  }
  // Results may carry text from outside (control bodies); never let bad UTF-8 stop a reply.
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  return line;
}

}  // namespace quillon::channel
