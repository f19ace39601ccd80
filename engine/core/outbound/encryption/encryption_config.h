#pragma once
// The client's "encryption" text of a VLESS user:
//   mlkem768x25519plus.<native|xorpub|random>.<1rtt|0rtt>[.<padding>...].<key>[.<key>...]
// Padding blocks (shorter than 20 characters) alternate length and delay ranges
// "prob-min-max"; keys are base64url X25519 public keys (32 bytes) or ML-KEM-768
// encapsulation keys (1184 bytes), in the server's order.

#include <array>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillon::core::encryption {

enum class Appearance { native, xorpub, random };

struct PaddingRange {
  unsigned probability = 0;  // percent
  unsigned min = 0;
  unsigned max = 0;
};

struct ServerKey {
  bool mlkem = false;                      // else X25519
  std::vector<unsigned char> bytes;        // 32 or 1184
  std::array<unsigned char, 32> hash{};    // BLAKE3-256 of bytes, binding the relay before it
};

struct EncryptionConfig {
  Appearance appearance = Appearance::native;
  bool zeroRtt = false;
  std::vector<PaddingRange> lengths;  // bytes
  std::vector<PaddingRange> delays;   // milliseconds, between the length chunks
  std::vector<ServerKey> keys;
};

Result<EncryptionConfig> parseEncryptionConfig(std::string_view text);

}  // namespace quillon::core::encryption
