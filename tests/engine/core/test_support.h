#pragma once
// Running coroutines from a test: a small io_context pool and a bounded wait for a result,
// plus a loopback echo server.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "close_on_executor.h"

namespace quillon::core::test {

namespace asio = boost::asio;

class IoPool {
 public:
  explicit IoPool(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on a strand of the pool (as the core runs each connection) and waits for it,
  // at most `limit`; a hang fails the test.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Echoes every byte on each accepted connection; half-closes after the client does.
class EchoServer {
 public:
  // On a strand of the pool: the accept loop and the close from the destructor would otherwise
  // touch the acceptor on two threads at once.
  explicit EchoServer(asio::any_io_executor ex, const char* address = "127.0.0.1")
      : acceptor_(asio::make_strand(ex), asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  }
  ~EchoServer() { closeOnItsExecutor(acceptor_); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<unsigned char> buf(32 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) {
        boost::system::error_code ignored;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quillon::core::test

#include <boost/asio/ip/udp.hpp>

#include "core/stream/packet_stream.h"

namespace quillon::core::test {

// Datagrams over a byte stream ([length:2][datagram]), so a pipe end can stand in for the
// datagram side of a UDP flow.
class FramedPackets final : public PacketStream {
 public:
  explicit FramedPackets(StreamPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) override {
    unsigned char len[2];
    auto r = co_await readExactly(*stream_, asio::buffer(len));
    if (r.ec) co_return IoResult{r.ec, 0};
    std::size_t n = (std::size_t(len[0]) << 8) | len[1];
    if (n > buffer.size()) co_return IoResult{asio::error::message_size, 0};
    r = co_await readExactly(*stream_, asio::buffer(buffer.data(), n));
    co_return IoResult{r.ec, n};
  }
  asio::awaitable<error_code> writePacket(asio::const_buffer packet) override {
    std::vector<unsigned char> f(2 + packet.size());
    f[0] = static_cast<unsigned char>(packet.size() >> 8);
    f[1] = static_cast<unsigned char>(packet.size());
    std::memcpy(f.data() + 2, packet.data(), packet.size());
    auto w = co_await writeAll(*stream_, asio::buffer(f));
    co_return w.ec;
  }
  void close() override { stream_->close(); }

 private:
  StreamPtr stream_;
};

// Sends every datagram back to where it came from.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(asio::any_io_executor ex)
      : socket_(asio::make_strand(ex), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(socket_.get_executor(), serve(), asio::detached);
  }
  ~UdpEchoServer() { closeOnItsExecutor(socket_); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    std::vector<unsigned char> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      co_await socket_.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::udp::socket socket_;
};

}  // namespace quillon::core::test
