#include "core/security/tls13/record.h"

#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/tls13_error.h"

namespace quillon::core::tls13 {

RecordHeader readRecordHeader(std::span<const unsigned char, 5> b) {
  return RecordHeader{b[0], static_cast<std::uint16_t>((b[1] << 8) | b[2]),
                      static_cast<std::uint16_t>((b[3] << 8) | b[4])};
}

boost::system::error_code checkRecordHeader(const RecordHeader& h, bool protectedRecords) {
  switch (h.type) {
    case kContentChangeCipherSpec:
    case kContentAlert:
    case kContentHandshake:
    case kContentApplicationData:
      break;
    default:
      return TlsErrc::unexpectedMessage;
  }
  // legacy_record_version is to be ignored on receipt (RFC 8446 §5.1).
  if (h.type == kContentApplicationData) {
    if (!protectedRecords) return TlsErrc::unexpectedMessage;
    if (h.length > kMaxCiphertext) return TlsErrc::recordOverflow;
    // Tag and content type at the least.
    if (h.length < 17) return TlsErrc::decodeError;
    return {};
  }
  if (h.length > kMaxPlaintext) return TlsErrc::recordOverflow;
  if (h.type == kContentChangeCipherSpec) return h.length == 1 ? boost::system::error_code{} : TlsErrc::decodeError;
  if (protectedRecords) return TlsErrc::unexpectedMessage;  // handshake and alerts are encrypted by now
  if (h.length == 0) return TlsErrc::decodeError;
  return {};
}

std::optional<InnerPlaintext> parseInnerPlaintext(std::span<const unsigned char> decrypted) {
  std::size_t n = decrypted.size();
  while (n > 0 && decrypted[n - 1] == 0) --n;
  if (n == 0) return std::nullopt;
  return InnerPlaintext{decrypted[n - 1], n - 1};
}

void HandshakeAssembler::append(std::span<const unsigned char> bytes) {
  if (used_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<HandshakeMessage> HandshakeAssembler::next() {
  std::size_t left = buffer_.size() - used_;
  if (left < 4) return std::nullopt;
  const unsigned char* p = buffer_.data() + used_;
  std::size_t length = (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (length > kMaxMessage) {
    failed_ = true;
    return std::nullopt;
  }
  if (left < 4 + length) return std::nullopt;
  HandshakeMessage m{p[0], std::span(p + 4, length), std::span(p, 4 + length)};
  used_ += 4 + length;
  return m;
}

}  // namespace quillon::core::tls13
