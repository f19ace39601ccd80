/*
 * Decodes unpadded URL-safe base64 in one pass and returns nothing if any other character appears,
 * '=' included.
 */
#include "core/outbound/encryption/base64url.h"

namespace quillon::core::encryption {

std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text) {
  // One character left over holds 6 bits, less than a byte: no encoder writes that.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0' + 52);
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Each character adds 6 bits, and a byte leaves once 8 are waiting. "TQ" is 19 then 16: acc
    // becomes 1232 with 12 bits, 1232 >> 4 gives 77, and 4 bits remain.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quillon::core::encryption
