#pragma once
// A stand-in for the security layer beneath VLESS, over an in-memory pipe: each write goes as
// one "record" [0xee][length:2][bytes] until writes are switched to raw; reads take one record
// at a time, so that after the switch what is buffered comes out as RawAccess promises
// (plaintext not yet read, then bytes not yet decrypted, then the pipe). The test plays the
// server on the pipe's far end with the helpers below.

#include <vector>

#include "core/security/raw_access.h"
#include "core/stream/stream.h"

namespace quillon::core::vision::test {

inline constexpr unsigned char kRecord = 0xee;
inline constexpr unsigned char kCloseNotify = 0xef;

class FakeSecureStream final : public Stream, public RawAccess {
 public:
  explicit FakeSecureStream(StreamPtr below) : below_(std::move(below)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override { below_->close(); }

  asio::awaitable<error_code> switchWritesToRaw() override;
  void switchReadsToRaw() override;

  int writeSwitches = 0;
  int readSwitches = 0;
  std::size_t recordsRead = 0;

 private:
  std::size_t takePlain(asio::mutable_buffer buffer);
  StreamPtr below_;
  bool rawWrites_ = false, rawReads_ = false;
  std::vector<unsigned char> wire_;   // received, not yet taken as a record
  std::vector<unsigned char> plain_;  // the body of the record being read
  std::size_t plainAt_ = 0;
};

// The server's side of the fake layer.
asio::awaitable<std::vector<unsigned char>> readRecord(Stream& far);
asio::awaitable<void> writeRecord(Stream& far, const std::vector<unsigned char>& body);
std::vector<unsigned char> recordOf(const std::vector<unsigned char>& body);

}  // namespace quillon::core::vision::test
