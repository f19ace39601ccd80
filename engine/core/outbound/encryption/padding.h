#pragma once
// Client padding of the handshake: each length range is taken with its probability and a length
// in [min, max); the sealed padding is cut into chunks of those lengths, with the chosen delays
// between them.

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/outbound/encryption/encryption_config.h"

namespace quillon::core::encryption {

struct PaddingPlan {
  std::size_t total = 0;                        // P: the 18-byte length block and the sealed zeros
  std::vector<std::size_t> chunks;              // P split up; the first always holds >= 35 bytes
  std::vector<std::chrono::milliseconds> gaps;  // gaps[i] comes after chunks[i]
};

PaddingPlan choosePadding(const EncryptionConfig& config);

// A uniform value in [min, max), or min when they are equal.
std::uint64_t randomBetween(std::uint64_t min, std::uint64_t max);

}  // namespace quillon::core::encryption
