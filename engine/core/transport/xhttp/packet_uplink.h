#pragma once
// The uplink of a packet-up session: what is written gathers in a buffer, and a sender posts
// it as numbered requests, at most maxPostBytes each and starting at least minInterval apart.
// Each post is written whole and answered before the next; a failed one ends the session.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "core/transport/xhttp/exchange.h"

namespace quillon::core::xhttp {

class PacketUplink final : public Stream {
 public:
  struct Options {
    std::size_t maxPostBytes = 1000000;
    std::chrono::milliseconds minInterval{30};
    // The request of post number `seq` carrying `size` bytes.
    std::function<RequestSpec(std::uint64_t seq, std::size_t size)> request;
  };

  PacketUplink(asio::any_io_executor executor, RequesterPtr requester, Options options, CancelScopePtr scope);

  // Starts the sender; `failed` runs once when a post fails.
  void start(std::function<void(const Error&)> failed);

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;  // nothing comes back this way
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  // Waits until everything written has been posted.
  asio::awaitable<error_code> shutdownWrite() override;
  // Waits until what was written has been posted, or a post failed; the failure, if any.
  asio::awaitable<error_code> settle();
  void close() override;

 private:
  asio::awaitable<void> send(std::shared_ptr<PacketUplink> self);
  asio::awaitable<Status> post(std::uint64_t seq, std::vector<unsigned char> body);
  void wake(asio::steady_timer& t) { t.cancel(); }
  void wakeAll();
  asio::awaitable<void> sleep(asio::steady_timer& t);
  void fail(error_code ec);

  asio::any_io_executor executor_;
  RequesterPtr requester_;
  Options options_;
  CancelScopePtr scope_;
  std::function<void(const Error&)> failed_;
  std::vector<unsigned char> pending_;
  asio::steady_timer dataReady_;   // the sender waits here for bytes
  asio::steady_timer spaceFree_;   // writers wait here for room
  asio::steady_timer paced_;       // the sender's gap between posts
  asio::steady_timer settled_;     // settle waits here (one waiter a timer: a new wait cancels the old)
  bool ending_ = false;            // shutdownWrite: post what is left, then stop
  bool idle_ = true;               // nothing being posted
  error_code error_;
};

}  // namespace quillon::core::xhttp
