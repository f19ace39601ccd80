/*
 * XORs only the five-byte record headers of a stream and steps over the bodies. The fill count and
 * the remaining body length carry the position across calls, so input may be cut anywhere.
 */
#include "core/outbound/encryption/header_xor.h"

#include <algorithm>
#include <cstring>

namespace quillon::core::encryption {

void HeaderXor::apply(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    if (bodyLeft_ > 0) {
      const std::size_t skip = std::min(bodyLeft_, bytes.size());
      bodyLeft_ -= skip;
      bytes = bytes.subspan(skip);
      continue;
    }
    const std::size_t take = std::min(kRecordHeaderSize - headerFill_, bytes.size());
    auto run = bytes.first(take);
    // The length has to come from the plain header, and outgoing bytes are plain before the XOR,
    // incoming ones after it.
    if (direction_ == Direction::outgoing) std::memcpy(header_.data() + headerFill_, run.data(), take);
    stream_.xorInPlace(run);
    if (direction_ == Direction::incoming) std::memcpy(header_.data() + headerFill_, run.data(), take);
    headerFill_ += take;
    bytes = bytes.subspan(take);
    if (headerFill_ == kRecordHeaderSize) {
      headerFill_ = 0;
      bodyLeft_ = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
    }
  }
}

}  // namespace quillon::core::encryption
