/*
 * Turns the dot-separated encryption text into an EncryptionConfig, or into an Error at the first
 * part that does not fit. parseEncryptionConfig splits the text, reads the three fixed fields and
 * sorts the other blocks by length into padding and keys. parsePadding then fills the length and
 * delay ranges, and parseKey decodes each key and hashes it. The blocks in between are views into
 * the caller's text, so that text must stay alive during the call; the result holds its own bytes.
 */
#include "core/outbound/encryption/encryption_config.h"

#include <charconv>
#include <string>

#include "core/crypto/blake3.h"
#include "core/crypto/mlkem768.h"
#include "core/outbound/encryption/base64url.h"

namespace quillon::core::encryption {
namespace {

// Read as lengths 100-111-1111 and 50-0-3333 with the delay 75-0-111 between them, so at most 1111
// + 3333 = 4444 bytes.
constexpr std::string_view kDefaultPadding = "100-111-1111.75-0-111.50-0-3333";
// A 32-byte key takes 43 base64url characters, well above this limit, while a block such as
// 100-111-1111 takes 12.
constexpr std::size_t kKeyBlockMin = 20;
// The length block says how much follows it in 16 bits.
constexpr std::size_t kMaxPaddingTotal = 18 + 65535;

// The result is never empty: a text without dots gives one block. Two dots in a row give an empty
// block, which later counts as padding and is refused by parseRange.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool parseNumber(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end check;
  // a number too large for unsigned is caught by ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<PaddingRange> parseRange(std::string_view block) {
  PaddingRange r;
  std::size_t a = block.find('-');
  // A missing first dash passes its npos on to b, so the one test of b below covers both dashes
  // and runs before the substr calls rely on them. A third dash stays in the last part, which
  // parseNumber refuses.
  std::size_t b = a == std::string_view::npos ? a : block.find('-', a + 1);
  if (b == std::string_view::npos || !parseNumber(block.substr(0, a), r.probability) ||
      !parseNumber(block.substr(a + 1, b - a - 1), r.min) || !parseNumber(block.substr(b + 1), r.max))
    return Error("vless encryption: padding block \"" + std::string(block) + "\" is not prob-min-max");
  if (r.min > r.max) return Error("vless encryption: padding block \"" + std::string(block) + "\" has min above max");
  return r;
}

// Even positions are lengths and odd ones delays. There must be at least one block, as front() is
// taken below; the caller puts in the default for an empty list.
Status parsePadding(const std::vector<std::string_view>& blocks, EncryptionConfig& config) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto range = parseRange(blocks[i]);
    if (!range) return range.error();
    if (i % 2 == 0) {
      config.lengths.push_back(*range);
      // Adds the maximum whatever the probability, so the limit holds even if every range is used
      // in full.
      total += range->max;
    } else {
      config.delays.push_back(*range);
    }
  }
  // The first chunk carries the 18-byte length block and the start of the sealed padding.
  const PaddingRange& first = config.lengths.front();
  if (first.probability < 100 || first.min < 35 || first.max < 35)
    return Error("vless encryption: the first padding block must be certain and at least 35 bytes");
  if (total > kMaxPaddingTotal) return Error("vless encryption: padding lengths add up to more than 65553 bytes");
  return okStatus();
}

Result<ServerKey> parseKey(std::string_view block, std::size_t index) {
  const std::string which = "vless encryption: key " + std::to_string(index + 1);
  auto bytes = decodeBase64Url(block);
  if (!bytes) return Error(which + " is not base64url");
  ServerKey key;
  if (bytes->size() == 32) {
    key.mlkem = false;
  } else if (bytes->size() == crypto::kMlKem768EncapsulationKeySize) {
    key.mlkem = true;
    // A trial run whose result is dropped: a malformed key is reported when the text is parsed,
    // not at the first connection.
    if (!crypto::mlkem768Encapsulate(*bytes)) return Error(which + " is not a valid ML-KEM-768 encapsulation key");
  } else {
    return Error(which + " is neither 32 bytes (X25519) nor 1184 bytes (ML-KEM-768)");
  }
  // Has to come before the move below, which takes the bytes away.
  key.hash = crypto::blake3(*bytes);
  key.bytes = std::move(*bytes);
  return key;
}

}  // namespace

Result<EncryptionConfig> parseEncryptionConfig(std::string_view text) {
  const auto blocks = split(text);
  if (blocks.size() < 4 || blocks[0] != "mlkem768x25519plus")
    return Error("vless encryption must read mlkem768x25519plus.<appearance>.<rtt>[.padding...].<key>...");
  EncryptionConfig config;
  if (blocks[1] == "native") config.appearance = Appearance::native;
  else if (blocks[1] == "xorpub") config.appearance = Appearance::xorpub;
  else if (blocks[1] == "random") config.appearance = Appearance::random;
  else return Error("vless encryption: unknown appearance \"" + std::string(blocks[1]) + "\"");
  if (blocks[2] == "0rtt") config.zeroRtt = true;
  else if (blocks[2] != "1rtt") return Error("vless encryption: \"" + std::string(blocks[2]) + "\" is neither 1rtt nor 0rtt");

  std::vector<std::string_view> padding;
  std::vector<std::string_view> keys;
  for (std::size_t i = 3; i < blocks.size(); ++i) {
    if (blocks[i].size() < kKeyBlockMin) {
      if (!keys.empty()) return Error("vless encryption: padding blocks must come before the keys");
      padding.push_back(blocks[i]);
    } else {
      keys.push_back(blocks[i]);
    }
  }
  if (keys.empty()) return Error("vless encryption: no server key");
  if (padding.empty()) padding = split(kDefaultPadding);
  if (auto s = parsePadding(padding, config); !s) return s.error();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto key = parseKey(keys[i], i);
    if (!key) return key.error();
    config.keys.push_back(std::move(*key));
  }
  return config;
}

}  // namespace quillon::core::encryption
