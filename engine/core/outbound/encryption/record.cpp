/*
 * Writes and checks the five-byte record header; the body length is big-endian, so 8208 is stored
 * as 20 10.
 */
#include "core/outbound/encryption/record.h"

namespace quillon::core::encryption {

void writeRecordHeader(std::size_t bodySize, unsigned char* out) {
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<unsigned char>(bodySize >> 8);
  out[4] = static_cast<unsigned char>(bodySize);
}

std::size_t recordBodySize(std::span<const unsigned char, kRecordHeaderSize> header) {
  if (header[0] != 0x17 || header[1] != 0x03 || header[2] != 0x03) return 0;
  const std::size_t size = static_cast<std::size_t>(header[3]) << 8 | header[4];
  // Lengths outside 17 to 16640 give 0 like a wrong prefix does.
  if (size < kMinRecordBody || size > kMaxRecordBody) return 0;
  return size;
}

}  // namespace quillon::core::encryption
