/*
 * Converts between hex text and bytes and reads whole files for the tests. Decoding throws on
 * malformed text, while a file that cannot be opened comes back as an empty string, so callers
 * that need the content have to check for that.
 */
#include "hex.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillon::core::test {

std::vector<unsigned char> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<unsigned char> out(hex.size() / 2);
  // The high digit comes first: "5c" becomes 5 << 4 | 12, which is 0x5c.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string toHex(std::span<const unsigned char> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillon::core::test
