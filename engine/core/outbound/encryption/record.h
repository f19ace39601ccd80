#pragma once
// Records of VLESS encryption, shaped like TLS 1.3 application data: 17 03 03, a 16-bit length,
// then the sealed plaintext (AAD = the five header bytes).

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillon::core::encryption {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxRecordPlaintext = 8192;         // what one record carries when we write
inline constexpr std::size_t kMaxRecordBody = 16640;             // what we accept from the server
inline constexpr std::size_t kMinRecordBody = kTagSize + 1;      // empty records are never sent

void writeRecordHeader(std::size_t bodySize, unsigned char* out);

// The body length of a record header, or 0 when the header is not one of ours.
std::size_t recordBodySize(std::span<const unsigned char, kRecordHeaderSize> header);

}  // namespace quillon::core::encryption
