/*
 * Parses the configured hex text into a fixed eight-byte id, and refuses the whole text at the
 * first bad pair.
 */
#include "core/security/reality/short_id.h"

namespace quillon::core::reality {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ShortId> parseShortId(std::string_view hex) {
  // The even length is what keeps hex[i + 1] in range below.
  if (hex.size() > 2 * kShortIdSize || hex.size() % 2 != 0)
    return Error("realitySettings shortId must be an even number of hex digits, at most 16");
  ShortId out{};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("realitySettings shortId must be an even number of hex digits, at most 16");
    // The digits 4 and f give 64 | 15 = 0x4f.
    out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quillon::core::reality
