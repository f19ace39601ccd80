#pragma once
// The TLS 1.3 record format: headers checked against the size limits, the inner plaintext of
// protected records, and handshake messages reassembled across records.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon::core::tls13 {

struct RecordHeader {
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::uint16_t length = 0;
};

RecordHeader readRecordHeader(std::span<const unsigned char, 5> bytes);
// Checks a header of a record received while records are (`protectedRecords`) or are not yet
// protected: known type, a length within the limits (record_overflow beyond them), no empty
// plaintext handshake or alert fragment.
boost::system::error_code checkRecordHeader(const RecordHeader& header, bool protectedRecords);

struct InnerPlaintext {
  std::uint8_t type = 0;
  std::size_t length = 0;  // of the content, padding and type byte removed
};

// Finds the content type behind the zero padding of a decrypted record.
std::optional<InnerPlaintext> parseInnerPlaintext(std::span<const unsigned char> decrypted);

struct HandshakeMessage {
  std::uint8_t type = 0;
  std::span<const unsigned char> body;
  std::span<const unsigned char> whole;  // header included: what the transcript hashes
};

// Collects handshake bytes as records bring them and yields whole messages.
class HandshakeAssembler {
 public:
  static constexpr std::size_t kMaxMessage = 1 << 18;

  void append(std::span<const unsigned char> bytes);
  // The next whole message, its bytes valid until the next append; nullopt when incomplete.
  // A message announcing more than kMaxMessage bytes sets failed().
  std::optional<HandshakeMessage> next();
  bool failed() const { return failed_; }
  // Bytes of a message begun but not yet complete; a key change must find none.
  bool partial() const { return used_ < buffer_.size(); }

 private:
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace quillon::core::tls13
