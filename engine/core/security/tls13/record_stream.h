#pragma once
// The TLS 1.3 record layer over a transport stream: the handshake reads and writes records
// through it, and afterwards it is the application's stream.
//
// Received bytes are decrypted one record at a time, in place, and only when the previous
// record's plaintext has been read: whatever follows the current record in the buffer is still
// ciphertext. That is what RawAccess needs: after switchReadsToRaw the stream yields the unread
// plaintext, then the undecrypted bytes as they came, then the transport.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/crypto/aead.h"
#include "core/security/raw_access.h"
#include "core/security/tls13/key_schedule.h"
#include "core/security/tls13/record.h"
#include "core/stream/stream.h"

namespace quillon::core::tls13 {

class RecordStream final : public Stream, public RawAccess {
 public:
  explicit RecordStream(StreamPtr transport);

  struct Record {
    std::uint8_t type = 0;                   // the inner type of a protected record
    std::span<const unsigned char> content;  // valid until the next readRecord
  };
  // The next record whole; protected ones decrypted once read keys are set, in place or,
  // when `into` has room for all of it, into `into` (saving a copy for the reader).
  asio::awaitable<std::pair<error_code, Record>> readRecord(std::span<unsigned char> into = {});
  // Queues `content` as records of `type` (at most 2^14 bytes each), sealed once write keys are
  // set; change_cipher_spec always goes in the clear. `version` is the plaintext records' one.
  Status queueRecords(std::uint8_t type, std::span<const unsigned char> content, std::uint16_t version = 0x0303);
  asio::awaitable<error_code> flush();

  Status setReadKeys(const CipherSuite& suite, std::span<const unsigned char> secret);
  Status setWriteKeys(const CipherSuite& suite, std::span<const unsigned char> secret);
  // Handshake bytes already received beyond the messages read: a key change must find none.
  HandshakeAssembler& handshakeBytes() { return handshake_; }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override;
  void abort(error_code reason) override;

  asio::awaitable<error_code> switchWritesToRaw() override;
  void switchReadsToRaw() override;

 private:
  struct Direction {
    const CipherSuite* suite = nullptr;
    std::vector<unsigned char> secret;
    std::array<unsigned char, 12> iv{};
    std::uint64_t sequence = 0;
    std::array<unsigned char, 12> nonce() const;
  };

  asio::awaitable<error_code> fill(std::size_t bytes);
  error_code handlePostHandshake(std::span<const unsigned char> content);
  error_code rotateReadKeys();
  Status sealRecord(std::uint8_t type, std::span<const unsigned char> content);

  StreamPtr transport_;

  std::vector<unsigned char> in_;
  std::size_t inBegin_ = 0, inEnd_ = 0;      // received, not yet decrypted
  std::size_t plainPos_ = 0, plainEnd_ = 0;  // decrypted, not yet read (inside in_, before inBegin_)
  Direction read_;
  std::optional<crypto::AeadOpener> opener_;
  error_code readError_;  // sticky: eof after close_notify, or the failure
  HandshakeAssembler handshake_;
  bool rawReads_ = false;

  std::vector<unsigned char> out_;  // records waiting for flush(), outLen_ bytes of it
  std::size_t outLen_ = 0;
  Direction write_;
  std::optional<crypto::AeadSealer> sealer_;
  error_code writeError_;
  bool keyUpdateDue_ = false;
  bool writeClosed_ = false;
  bool rawWrites_ = false;
};

}  // namespace quillon::core::tls13
