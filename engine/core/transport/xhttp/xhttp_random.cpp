/*
 * Supplies session ids from OpenSSL's random bytes, with the system's random device as fallback,
 * and draws range values from a generator kept per thread.
 */
#include "core/transport/xhttp/xhttp_random.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace quillon::core::xhttp {

std::string newSessionId() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Never a fixed id: two sessions with one id would mix their uploads.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // The top bits of two bytes carry the UUID version and variant: 0xab in byte 6 becomes 0x4b, and
  // 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

std::int64_t pick(const IntRange& range) {
  // An empty or reversed range ends here, as the distribution needs its lower bound not above its
  // upper.
  if (range.to <= range.from) return range.from;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The distribution includes both ends, hence the minus one: 100 to 1000 gives 100 through 999.
  return std::uniform_int_distribution<std::int64_t>(range.from, range.to - 1)(gen);
}

}  // namespace quillon::core::xhttp
