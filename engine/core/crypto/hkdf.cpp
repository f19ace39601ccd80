/*
 * Builds HKDF from the HMAC helper: extraction is a single HMAC keyed by the salt, expansion a
 * chain of HMACs keyed by the result. hkdf runs both steps, while hkdfExpandLabel only serializes
 * its arguments into an info string and goes straight to expansion. Length violations come back as
 * errors before anything is derived.
 */
#include "core/crypto/hkdf.h"

#include "core/crypto/hmac.h"

namespace quillon::core::crypto {

std::vector<unsigned char> hkdfExtract(HashAlg alg, std::span<const unsigned char> salt,
                                       std::span<const unsigned char> ikm) {
  // An absent salt is a string of hash-length zeros.
  if (salt.empty()) {
    std::vector<unsigned char> zeros(hashSize(alg), 0);
    return hmac(alg, zeros, ikm);
  }
  return hmac(alg, salt, ikm);
}

Result<std::vector<unsigned char>> hkdfExpand(HashAlg alg, std::span<const unsigned char> prk,
                                              std::span<const unsigned char> info, std::size_t length) {
  const std::size_t h = hashSize(alg);
  // The block counter is a single byte starting at 1, which caps the output at 255 blocks, 8160
  // bytes for SHA-256.
  if (length > 255 * h) return Error("hkdf: output too long");
  std::vector<unsigned char> out;
  // Whole blocks are appended, so up to h - 1 bytes beyond length may be written before the final
  // cut.
  out.reserve(length + h);
  // T(i) = HMAC(PRK, T(i-1) | info | i)
  std::vector<unsigned char> input;
  std::vector<unsigned char> block;
  unsigned char counter = 1;
  while (out.size() < length) {
    // block is empty on the first pass, so T(1) covers only info and the counter. For 42 bytes
    // with SHA-256, two passes give 64 bytes, later trimmed to 42.
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter++);
    block = hmac(alg, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Result<std::vector<unsigned char>> hkdf(HashAlg alg, std::span<const unsigned char> ikm,
                                        std::span<const unsigned char> salt, std::span<const unsigned char> info,
                                        std::size_t length) {
  auto prk = hkdfExtract(alg, salt, ikm);
  return hkdfExpand(alg, prk, info, length);
}

Result<std::vector<unsigned char>> hkdfExpandLabel(HashAlg alg, std::span<const unsigned char> secret,
                                                   std::string_view label, std::span<const unsigned char> context,
                                                   std::size_t length) {
  constexpr std::string_view prefix = "tls13 ";
  // These bounds keep the two-byte length and the one-byte size fields from truncating; the
  // six-byte prefix leaves 249 bytes for label.
  if (length > 0xffff || prefix.size() + label.size() > 255 || context.size() > 255)
    return Error("hkdf: bad label parameters");
  std::vector<unsigned char> info;
  info.reserve(4 + prefix.size() + label.size() + context.size());
  // The length goes high byte first: 32 is written as 0x00 0x20.
  info.push_back(static_cast<unsigned char>(length >> 8));
  info.push_back(static_cast<unsigned char>(length));
  info.push_back(static_cast<unsigned char>(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<unsigned char>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdfExpand(alg, secret, info, length);
}

}  // namespace quillon::core::crypto
