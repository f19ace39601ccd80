/*
 * Sits between a client and a server so that connections are counted at the TCP level. The
 * constructor starts an accept loop, which opens one socket to the target per accepted client and
 * starts two copy loops, one per direction. Both copy loops share ownership of the two sockets, so
 * these live until the second loop ends. Closing the acceptor in the destructor ends the accept
 * loop, not copies already running.
 */
#pragma once
// Forwards every TCP connection accepted on a loopback port to a target port and counts
// them, so a test sees how many connections a client really opened.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <vector>

#include "close_on_executor.h"

namespace quillon::core::test {

class CountingForwarder {
 public:
  CountingForwarder(boost::asio::any_io_executor ex, unsigned short target)
      : acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}), target_(target) {
    boost::asio::co_spawn(ex, accept(), boost::asio::detached);
  }
  ~CountingForwarder() { closeOnItsExecutor(acceptor_); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, in] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the target is dialled, so a connection the target refuses counts too.
      ++accepted_;
      auto out = std::make_shared<tcp::socket>(acceptor_.get_executor());
      auto [cec] = co_await out->async_connect({asio::ip::make_address("127.0.0.1"), target_},
                                                asio::as_tuple(asio::use_awaitable));
      // `in` goes out of scope here, which closes the client's connection.
      if (cec) continue;
      auto client = std::make_shared<tcp::socket>(std::move(in));
      asio::co_spawn(acceptor_.get_executor(), pump(client, out), asio::detached);
      asio::co_spawn(acceptor_.get_executor(), pump(out, client), asio::detached);
    }
  }
  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    namespace asio = boost::asio;
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Bytes that came along with an error are passed on before the error ends the loop.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) ec = wec;
      }
      if (ec) {
        boost::system::error_code ignored;
        // Only the sending side is closed, so a half close travels through and the opposite pump
        // can go on.
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
  tcp::acceptor acceptor_;
  unsigned short target_;
  std::atomic<int> accepted_{0};
};

}  // namespace quillon::core::test
