/*
 * Turns the text of a user id into its 16 bytes. The length alone picks the path: 32 to 36 bytes
 * must be a UUID in hex, 1 to 30 bytes are hashed into one, and 0, 31 or more than 36 are refused.
 */
#include "core/config/uuid.h"

#include <openssl/evp.h>

#include <string>

namespace quillon::core {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<UserId> parseUuidText(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  if (hex.size() != 32) return Error("vless user id is not a valid UUID");
  // Dashes, where present, must sit at the 8-4-4-4-12 boundaries.
  if (text.size() == 36) {
    // 36 characters with 32 left after removing dashes means exactly four dashes, so finding one
    // at each of these positions rules out any elsewhere.
    for (std::size_t at : {8u, 13u, 18u, 23u})
      if (text[at] != '-') return Error("vless user id is not a valid UUID");
  } else if (text.size() != 32) {
    return Error("vless user id is not a valid UUID");
  }
  UserId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits make one byte: "a7" gives 10 and 7, then 0xa7. The -1 for a non-hex character is
    // caught before the shift.
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("vless user id is not a valid UUID");
    id[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return id;
}

}  // namespace

Result<UserId> parseUserId(std::string_view text) {
  if (text.size() >= 32 && text.size() <= 36) return parseUuidText(text);
  if (text.empty() || text.size() > 30) return Error("vless user id must be a UUID or a text of 1-30 bytes");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  unsigned char zeros[16] = {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, zeros, 16) == 1 &&
            EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) return Error("vless user id: hashing failed");
  UserId id{};
  for (int i = 0; i < 16; ++i) id[i] = digest[i];
  // The high four bits of byte 6 become version 5, and the top two bits of byte 8 become the
  // variant, 10.
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace quillon::core
