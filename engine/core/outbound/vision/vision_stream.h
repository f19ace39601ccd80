#pragma once
// XTLS Vision over a VLESS connection: the inner stream's first packets (its TLS handshake,
// when it is TLS) go in padding blocks both ways; once the inner connection is TLS 1.3 and
// carries application data, each direction stops going through the security layer beneath
// VLESS ("direct copy"), since those bytes are encrypted already.
//
// Reads and writes may run concurrently, one of each, on the connection's strand; they share
// what the filter learnt about the inner TLS.

#include <vector>

#include "base/async_mutex.h"
#include "core/outbound/vision/padding_writer.h"
#include "core/outbound/vision/record_cutter.h"
#include "core/outbound/vision/unpadder.h"
#include "core/security/raw_access.h"
#include "core/stream/stream.h"

namespace quillon::core::vision {

class VisionStream final : public Stream {
 public:
  // `vless` sends the VLESS request header with its first write and takes the response header
  // off the first read. `raw` belongs to the layer beneath VLESS, which `vless` keeps alive.
  VisionStream(StreamPtr vless, RawAccess& raw, const UserId& userId, Testseed seed = kDefaultTestseed,
               RandomBelow random = defaultRandom());

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override { vless_->close(); }
  void abort(error_code reason) override { vless_->abort(reason); }

  // Opens the connection with a padding-only block (and so the VLESS header) when the
  // application has written nothing yet: for protocols where the server speaks first.
  asio::awaitable<error_code> flushFirst();

  bool writesDirect() const { return writesDirect_; }
  bool readsDirect() const { return readsDirect_; }

 private:
  std::size_t takePending(asio::mutable_buffer buffer);
  asio::awaitable<error_code> sendPadded(std::span<const unsigned char> bytes);

  StreamPtr vless_;
  RawAccess& raw_;
  TrafficState state_;
  PaddingWriter writer_;
  RecordCutter cutter_;
  AsyncMutex writeMu_;  // the first write against flushFirst
  bool writesDirect_ = false;
  Unpadder unpadder_;
  bool readsDirect_ = false;
  std::vector<unsigned char> readBuffer_;
  std::vector<unsigned char> pending_;  // unpadded bytes not yet returned
  std::size_t pendingAt_ = 0;
  error_code pendingError_;  // what the read that produced pending_ ended with
};

}  // namespace quillon::core::vision
