// Pages the crawler fetches come from whatever answers: every link it keeps is a path of the
// site (starts with "/", no dot) and lies within the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/security/reality/spider_paths.h"

using namespace quillon::core::reality;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  for (const auto& path : sitePathsIn(page, "site.test")) {
    if (path.empty() || path[0] != '/' || path.find('.') != std::string::npos || path.size() > size) std::abort();
  }
  return 0;
}
