#pragma once
// The record layer of VLESS encryption over a transport stream, once the handshake has agreed
// on keys. It offers raw access, so that Vision's direct copy bypasses the records: raw bytes
// then go to the transport as they are, except that the "random" appearance keeps masking
// record headers beneath, as the server's side expects.

#include <optional>
#include <vector>

#include "core/outbound/encryption/counting_aead.h"
#include "core/outbound/encryption/encryption_client.h"
#include "core/outbound/encryption/handshake.h"
#include "core/outbound/encryption/header_xor.h"
#include "core/outbound/encryption/record_layer.h"
#include "core/security/raw_access.h"
#include "core/stream/stream.h"

namespace quillon::core::encryption {

class EncryptionStream final : public Stream, public RawAccess {
 public:
  // After a 1-RTT handshake: the server's sealed padding of `serverPadding` bytes comes first.
  static Result<std::shared_ptr<EncryptionStream>> afterOneRtt(StreamPtr transport, const EncryptionClient& client,
                                                               Session session, const Ticket& ticket,
                                                               std::size_t serverPadding);
  // 0-RTT: `prefix` goes out with the first record; the server's random comes first. A server
  // that does not take the ticket has it dropped from `client`.
  static Result<std::shared_ptr<EncryptionStream>> zeroRtt(StreamPtr transport, EncryptionClientPtr client,
                                                           Session session, std::vector<unsigned char> prefix,
                                                           const Ticket& ticket);

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override { transport_->close(); }
  void abort(error_code reason) override { transport_->abort(reason); }

  // Whether this connection went without a handshake of its own, on a ticket.
  bool resumed() const { return resumed_; }

  asio::awaitable<error_code> switchWritesToRaw() override;
  void switchReadsToRaw() override;

 private:
  enum class ReadPhase { serverPadding, serverRandom, records };
  EncryptionStream(StreamPtr transport, Session session, bool randomAppearance, crypto::AeadAlg alg);

  asio::awaitable<error_code> readHandshakeTail();
  asio::awaitable<error_code> readRecord();
  error_code ticketFailed(error_code ec);
  // Makes at least n unread bytes wait in the receive buffer.
  asio::awaitable<error_code> fill(std::size_t n);
  std::size_t takePlain(asio::mutable_buffer buffer);

  StreamPtr transport_;
  UnitedKey unitedKey_;
  bool random_;
  bool resumed_ = false;
  crypto::AeadAlg alg_;

  // Write side.
  std::optional<RecordSealer> tx_;
  std::optional<HeaderXor> txXor_;
  std::vector<unsigned char> prefix_;  // the 0-RTT handshake, sent with the first record
  std::vector<unsigned char> txBuf_;
  bool rawWrites_ = false;
  bool failedWrite_ = false;

  // Read side.
  std::optional<RecordOpener> rx_;
  std::optional<HeaderXor> rxXor_;
  ReadPhase phase_ = ReadPhase::records;
  std::size_t serverPadding_ = 0;
  Ticket ticket_{};                // the ticket of this session (1-RTT: the XOR IV of the downlink)
  EncryptionClientPtr zeroRttOf_;  // set until a 0-RTT server has answered with a good record
  std::vector<unsigned char> rxBuf_;
  std::size_t rxPos_ = 0;
  std::vector<unsigned char> plain_;
  std::size_t plainPos_ = 0;
  bool rawReads_ = false;
  error_code readError_;
};

}  // namespace quillon::core::encryption
