#pragma once
// Decoding of unpadded URL-safe base64, the way keys are written in proxy configurations.
// Readers differ in what else they let through, so each says so; the default is strict.

#include <optional>
#include <string_view>
#include <vector>

namespace quillon {

struct Base64Leniency {
  bool standardAlphabet = false;   // '+' and '/' read as '-' and '_'
  bool paddingEnds = false;        // '=' ends the text; nothing after it is read
  bool danglingCharacter = false;  // a last lone character (6 bits, less than a byte) is dropped
};

// Unused low bits of the last character may be set: the reference's own keys sometimes have them.
inline std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text, Base64Leniency leniency = {}) {
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  std::size_t read = 0;
  for (char c : text) {
    unsigned v;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      v = static_cast<unsigned>(c - 'a' + 26);
    else if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0' + 52);
    else if (c == '-' || (c == '+' && leniency.standardAlphabet))
      v = 62;
    else if (c == '_' || (c == '/' && leniency.standardAlphabet))
      v = 63;
    else if (c == '=' && leniency.paddingEnds)
      break;
    else
      return std::nullopt;
    ++read;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // No encoder leaves one character over.
  if (read % 4 == 1 && !leniency.danglingCharacter) return std::nullopt;
  return out;
}

}  // namespace quillon
