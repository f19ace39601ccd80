#pragma once
// The "random" appearance: every record header on the wire is XORed with a keystream of its
// direction, bodies pass untouched. It follows record boundaries by the plain headers' lengths,
// so it keeps working beneath records that are not ours (Vision's direct copy of inner TLS).

#include <array>
#include <span>

#include "core/outbound/encryption/ctr_stream.h"
#include "core/outbound/encryption/record.h"

namespace quillon::core::encryption {

class HeaderXor {
 public:
  enum class Direction { outgoing, incoming };  // plain headers before, or after, the XOR
  HeaderXor(CtrStream stream, Direction direction) : stream_(std::move(stream)), direction_(direction) {}

  // Transforms the next bytes of the direction, in place, in any pieces.
  void apply(std::span<unsigned char> bytes);

 private:
  CtrStream stream_;
  Direction direction_;
  std::array<unsigned char, kRecordHeaderSize> header_{};
  std::size_t headerFill_ = 0;
  std::size_t bodyLeft_ = 0;
};

}  // namespace quillon::core::encryption
