// Inner TLS as Vision watches it go by (the site's ServerHello comes from the far side): the
// filter reads any bytes, cut into any pieces, without reading past them, and lets the uplink
// go direct only after a ServerHello of TLS 1.2 or above with a suite that may go direct. The
// first input byte picks the piece size (0: one piece).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/outbound/vision/traffic_state.h"

using quillon::core::vision::TrafficState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const unsigned char> in(data + 1, size - 1);
  const std::size_t piece = data[0] == 0 ? in.size() + 1 : std::size_t(data[0]) * 8;
  TrafficState state;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const int budget = state.packetsToFilter;
    quillon::core::vision::filterTls(state, in.subspan(at, std::min(piece, in.size() - at)));
    if (state.packetsToFilter > budget || (budget > 0 && state.packetsToFilter >= budget)) std::abort();
  }
  if (state.enableXtls && (!state.isTls12OrAbove || state.cipher < 0x1301 || state.cipher > 0x1304)) std::abort();
  if (state.isTls12OrAbove && !state.isTls) std::abort();
  return 0;
}
