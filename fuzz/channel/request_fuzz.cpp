// Any input line: decoding never crashes, and whatever decodes survives a reply round. A kept
// "outbound" is what the proxy core will walk recursively: it must be shallow enough for that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "channel/reply.h"
#include "channel/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = quillon::channel::decodeRequest(line);
  if (!request) return 0;
  if (!request->OutboundError.empty() && !request->Outbound.empty()) std::abort();
  if (!request->Outbound.empty()) {
    // A kept "outbound" is itself valid JSON: it was cut out of a valid document. Its depth is
    // measured here by the parser itself, apart from the decoder's own count.
    int deepest = 0;
    auto depth = [&deepest](int level, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start)
        deepest = std::max(deepest, level + 1);
      return true;
    };
    auto outbound = nlohmann::json::parse(request->Outbound, depth, /*allow_exceptions=*/false);
    if (outbound.is_discarded() || deepest > quillon::channel::kOutboundDepthLimit) std::abort();
    (void)outbound.dump();  // the recursive walk the core makes
  }
  quillon::channel::Reply reply{request->ID, quillon::channel::Json(request->Method), std::nullopt};
  std::string out = quillon::channel::encodeReply(reply);
  if (out.empty() || out.back() != '\n' || !nlohmann::json::accept(out)) std::abort();
  return 0;
}
