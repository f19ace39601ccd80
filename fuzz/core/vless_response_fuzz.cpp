// The VLESS response header as a lying server may send it: the parser must never read past
// its input, must agree with itself on every prefix, and a complete header must fit the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/outbound/vless_header.h"

using quillon::core::parseVlessResponse;
using State = quillon::core::VlessResponse::State;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> all(data, size);
  auto whole = parseVlessResponse(all);
  if (whole.state == State::complete && (whole.headerSize < 2 || whole.headerSize > size)) std::abort();
  // Feeding the bytes one at a time (as reads may deliver them) reaches the same verdict at
  // the same place.
  for (std::size_t n = 0; n <= size; ++n) {
    auto part = parseVlessResponse(all.first(n));
    if (part.state == State::complete) {
      if (whole.state != State::complete || part.headerSize != whole.headerSize) std::abort();
      break;
    }
    if (part.state == State::invalid) {
      if (whole.state != State::invalid) std::abort();
      break;
    }
  }
  return 0;
}
