#pragma once
// A stream whose first reads return bytes that a handshake reader took in beyond its message.

#include <vector>

#include "core/stream/stream.h"

namespace quillon::core {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::vector<unsigned char> prefix, StreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    return inner_->writeSome(buffer);
  }
  asio::awaitable<error_code> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() override { inner_->close(); }

 private:
  std::vector<unsigned char> prefix_;
  std::size_t used_ = 0;
  StreamPtr inner_;
};

// The inner stream itself when there is nothing left over.
StreamPtr withPrefix(std::vector<unsigned char> prefix, StreamPtr inner);

}  // namespace quillon::core
