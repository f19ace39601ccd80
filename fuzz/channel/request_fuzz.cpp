// Any input line: decoding never crashes, and whatever decodes survives a reply round.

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
  // A kept "outbound" is itself valid JSON: it was cut out of a valid document.
  if (!request->Outbound.empty() && !nlohmann::json::accept(request->Outbound)) std::abort();
  quillon::channel::Reply reply{request->ID, quillon::channel::Json(request->Method), std::nullopt};
  std::string out = quillon::channel::encodeReply(reply);
  if (out.empty() || out.back() != '\n' || !nlohmann::json::accept(out)) std::abort();
  return 0;
}
