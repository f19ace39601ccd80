#pragma once
// A TLS 1.3 server of the tests' own, on the far end of an in-memory pipe: X25519,
// TLS_AES_128_GCM_SHA256, a throw-away Ed25519 certificate. It answers one ClientHello and then
// does what the test tells it, including what no real server would (a bad Finished, oversized
// records, raw bytes after its records), so the client's reaction to each can be seen.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/security/tls13/record_stream.h"
#include "core/stream/pipe.h"

namespace quillon::core::tls13::test {

struct ServerScript {
  std::optional<std::string> alpn;  // put into EncryptedExtensions when set
  bool corruptFinished = false;
  std::uint16_t certificateVerifyScheme = 0x0807;  // what the CertificateVerify claims (it is Ed25519)
  bool corruptSignature = false;
  // Sends a HelloRetryRequest with only this cookie first, and wants it back in the second hello.
  std::vector<unsigned char> retryCookie;
  bool requireClientFinished = true;
  // Records under the server's application key that go out in the same write as its Finished,
  // ahead of the client's Finished: 0.5-RTT data, tickets, REALITY's empty records.
  std::vector<std::pair<std::uint8_t, std::vector<unsigned char>>> withFinished;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ServerScript script);
  ~ScriptedServer();

  // The handshake up to and including the client's Finished; false (with why()) on failure.
  asio::awaitable<bool> handshake(std::shared_ptr<PipeEnd> transport);
  const std::string& why() const { return why_; }

  // After the handshake: the client's records, read with its application keys, and the raw pipe.
  RecordStream& records() { return *records_; }
  PipeEnd& raw() { return *transport_; }
  // A record under the server's application key, with `padding` zeros after its content type;
  // the test writes it (alone, or run together with others and raw bytes) to raw().
  std::vector<unsigned char> seal(std::uint8_t type, const std::vector<unsigned char>& content,
                                  std::size_t padding = 0);
  // Moves the server's sending side to its next application secret (after it sent KeyUpdate).
  void rotateWriteKeys();
  // Expects the client's next records under its next application secret.
  void rotateReadKeys();

 private:
  void rotateWriteKeysTo(const std::vector<unsigned char>& secret);
  asio::awaitable<std::vector<unsigned char>> readClientHello();

  ServerScript script_;
  std::shared_ptr<PipeEnd> transport_;
  std::shared_ptr<RecordStream> records_;
  std::vector<unsigned char> clientSecret_, serverSecret_;
  std::optional<crypto::AeadSealer> sealer_;
  std::vector<unsigned char> iv_;
  std::uint64_t sequence_ = 0;
  std::string why_;
};

}  // namespace quillon::core::tls13::test
