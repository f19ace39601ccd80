#pragma once
// The stream of one proxied connection over xhttp: reads come from the downlink response
// body, writes go to the uplink (posts, a streamed request body, or the same request), and
// closing ends every request of the session.

#include <vector>

#include "core/transport/xhttp/exchange.h"

namespace quillon::core::xhttp {

class SessionStream final : public Stream {
 public:
  SessionStream(StreamPtr downlink, StreamPtr uplink, std::vector<RequesterPtr> requesters)
      : downlink_(std::move(downlink)), uplink_(std::move(uplink)), requesters_(std::move(requesters)) {}
  ~SessionStream() override { closeAll(); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override { return downlink_->readSome(buffer); }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override { return uplink_->writeSome(buffer); }
  asio::awaitable<error_code> shutdownWrite() override { return uplink_->shutdownWrite(); }
  void close() override { closeAll(); }

 private:
  void closeAll() {
    downlink_->close();
    if (uplink_ != downlink_) uplink_->close();
    for (auto& r : requesters_) r->close();
  }

  StreamPtr downlink_;
  StreamPtr uplink_;
  std::vector<RequesterPtr> requesters_;
};

}  // namespace quillon::core::xhttp
