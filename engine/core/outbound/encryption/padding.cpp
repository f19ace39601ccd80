/*
 * Draws the sizes and pauses of the handshake padding from the configured ranges, with OpenSSL's
 * random generator.
 */
#include "core/outbound/encryption/padding.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace quillon::core::encryption {

std::uint64_t randomBetween(std::uint64_t min, std::uint64_t max) {
  if (max <= min) return min;
  std::uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
  return min + r % (max - min);  // ranges are tiny next to 2^64: the bias does not matter here
}

namespace {
// The draw is 0 to 99, so probability 100 always takes the range and 0 never does.
bool taken(const PaddingRange& range) { return randomBetween(0, 100) < range.probability; }
}  // namespace

PaddingPlan choosePadding(const EncryptionConfig& config) {
  PaddingPlan plan;
  for (const auto& range : config.lengths) {
    // A range not taken still adds a zero chunk, keeping one entry per configured length.
    const std::size_t n = taken(range) ? randomBetween(range.min, range.max) : 0;
    plan.chunks.push_back(n);
    plan.total += n;
  }
  for (const auto& range : config.delays)
    plan.gaps.emplace_back(taken(range) ? static_cast<long>(randomBetween(range.min, range.max)) : 0);
  return plan;
}

}  // namespace quillon::core::encryption
