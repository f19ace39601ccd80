#pragma once
// The stream of one proxied connection over xhttp: reads come from the downlink response
// body, writes go to the uplink (posts, a streamed request body, or the same request), and
// closing ends every request of the session.

#include <atomic>
#include <vector>

#include <boost/asio/error.hpp>

#include "core/transport/xhttp/exchange.h"
#include "core/transport/xhttp/packet_uplink.h"

namespace quillon::core::xhttp {

class SessionStream final : public Stream {
 public:
  SessionStream(StreamPtr downlink, StreamPtr uplink, std::vector<RequesterPtr> requesters,
                std::shared_ptr<PacketUplink> packets = nullptr)
      : downlink_(std::move(downlink)), uplink_(std::move(uplink)), requesters_(std::move(requesters)),
        packets_(std::move(packets)) {}
  ~SessionStream() override { closeAll(); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    auto r = co_await downlink_->readSome(buffer);
    // A server that refuses a post also ends the download, often before the refusal arrives:
    // an end is taken as such only once no post is on its way.
    if (r.ec == asio::error::eof && packets_) {
      if (auto ec = co_await packets_->settle()) r.ec = ec;
    }
    // Once an upload failed, the end of the download is that failure, never a clean end.
    if (r.ec && failed_) r.ec = asio::error::connection_reset;
    co_return r;
  }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override { return uplink_->writeSome(buffer); }
  asio::awaitable<error_code> shutdownWrite() override { return uplink_->shutdownWrite(); }
  void close() override { closeAll(); }
  // Ends the session because a part of it failed.
  void fail() {
    failed_ = true;
    closeAll();
  }

 private:
  void closeAll() {
    downlink_->close();
    if (uplink_ != downlink_) uplink_->close();
    for (auto& r : requesters_) r->close();
  }

  StreamPtr downlink_;
  StreamPtr uplink_;
  std::vector<RequesterPtr> requesters_;
  std::shared_ptr<PacketUplink> packets_;
  std::atomic<bool> failed_ = false;
};

}  // namespace quillon::core::xhttp
