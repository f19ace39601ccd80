// Mux.Cool frame meta from a lying server: refused or read without reading past the input,
// and a destination read from it is one that could be encoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/outbound/vision/xudp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = quillon::core::vision::parseMuxMeta(std::span<const unsigned char>(data, size));
  if (!meta) return 0;
  if (size < 4 || size > quillon::core::vision::kMaxMetaSize) std::abort();
  if (meta->peer && (meta->peer->host.empty() || meta->peer->host.size() > 255)) std::abort();
  return 0;
}
