#pragma once
// A VLESS connection over a transport: the request header goes out with the first payload
// (or alone, when flushHeader is called first), and the response header is taken off the
// first bytes that come back.

#include <vector>

#include "base/async_mutex.h"
#include "core/stream/stream.h"

namespace quillon::core {

class VlessStream final : public Stream {
 public:
  VlessStream(StreamPtr transport, std::vector<unsigned char> requestHeader)
      : transport_(std::move(transport)), request_(std::move(requestHeader)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override { transport_->close(); }

  // Sends the request header now if no payload took it along yet (for protocols where the
  // server speaks first).
  asio::awaitable<error_code> flushHeader();

 private:
  StreamPtr transport_;
  std::vector<unsigned char> request_;
  bool requestSent_ = false;
  AsyncMutex requestMu_;
  bool responseRead_ = false;
  std::vector<unsigned char> pending_;  // payload that came with the response header
  std::size_t pendingAt_ = 0;
};

}  // namespace quillon::core
