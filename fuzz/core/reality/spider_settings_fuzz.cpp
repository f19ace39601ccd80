// spiderX and shortId as a config writes them: reading never fails other than with an error,
// what it keeps of the path still starts with "/", picks stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/security/reality/short_id.h"
#include "core/security/reality/spider_params.h"

using namespace quillon::core::reality;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spider = parseSpiderX(text);
  if (spider) {
    if (spider->path.empty() || spider->path[0] != '/') std::abort();
    if (spider->path.size() > text.size() + 1) std::abort();
    for (const auto* r : {&spider->padding, &spider->concurrency, &spider->times, &spider->interval, &spider->returnDelay}) {
      auto v = pickIn(*r, 1000);
      if (v < 0 || v > 1000) std::abort();
    }
  }
  auto shortId = parseShortId(text);
  if (shortId && size > 16) std::abort();
  return 0;
}
