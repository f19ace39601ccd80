/*
 * Stands between a client and a server on loopback and breaks the server-to-client stream at a
 * chosen byte offset. An accept loop spawns one coroutine per client, which connects to the
 * server, starts a second coroutine for client bytes and itself forwards server bytes. The two
 * share both sockets, and only the server-bytes side applies the fault and closes them.
 */
#include "fault_relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>

namespace quillon::core::test {

using asio::ip::tcp;

// Port 0 lets the system pick a free port, so port_ can only be read once acceptor_ is bound; the
// members' declaration order guarantees that.
FaultRelay::FaultRelay(asio::any_io_executor ex, unsigned short serverPort, Fault fault, std::size_t afterServerBytes)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      serverPort_(serverPort),
      fault_(fault),
      after_(afterServerBytes) {
  asio::co_spawn(ex, accept(), asio::detached);
}

FaultRelay::~FaultRelay() { closeOnItsExecutor(acceptor_); }

asio::awaitable<void> FaultRelay::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One strand per relayed connection: its two directions close each other's sockets, which
    // must not happen while the other direction is inside an operation on another thread.
    asio::co_spawn(asio::make_strand(acceptor_.get_executor()), serve(std::move(socket), serverPort_, fault_, after_),
                   asio::detached);
  }
}

namespace {

void resetBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ec;
  for (tcp::socket* s : {&a, &b}) {
    // Zero linger makes close abort the TCP connection with a reset instead of an orderly FIN.
    s->set_option(asio::socket_base::linger(true, 0), ec);
    s->close(ec);
  }
}

}  // namespace

asio::awaitable<void> FaultRelay::serve(tcp::socket client, unsigned short serverPort, Fault fault, std::size_t after) {
  auto ex = co_await asio::this_coro::executor;
  // Shared, because either direction's coroutine may finish last.
  auto server = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), serverPort),
                                              asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto downstream = std::make_shared<tcp::socket>(std::move(client));
  // Uplink: as it is.
  asio::co_spawn(ex, [server, downstream]() -> asio::awaitable<void> {
    std::vector<unsigned char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await downstream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*server, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  }, asio::detached);
  // Downlink: the fault at byte `after`.
  std::vector<unsigned char> buf(16384);
  std::size_t passed = 0;
  bool flipped = false;
  for (;;) {
    auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (fault == Fault::reset && passed + n > after) {
      // No underflow: passed cannot exceed after until the fault fires. With after 100, passed 90
      // and n 20, keep is 10, so exactly 100 bytes are forwarded.
      const std::size_t keep = after - passed;
      co_await asio::async_write(*downstream, asio::buffer(buf.data(), keep), asio::as_tuple(asio::use_awaitable));
      resetBoth(*downstream, *server);
      co_return;
    }
    if (fault == Fault::flipBit && !flipped && passed + n > after) {
      // The offset counts from zero: with after 100 and passed 90, buf[10] changes, the stream's
      // 101st byte.
      buf[after - passed] ^= 0x01;
      flipped = true;
    }
    passed += n;
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*downstream, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  // Closing the sockets also ends the uplink's pending read or write.
  resetBoth(*downstream, *server);
}

}  // namespace quillon::core::test
