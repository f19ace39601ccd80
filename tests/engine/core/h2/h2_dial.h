#pragma once
// Opens an HTTP/2 connection with prior knowledge to a loopback port, for the tests.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "core/stream/socket_stream.h"
#include "core/transport/h2/h2_connection.h"

namespace quillon::core::test {

inline asio::awaitable<Result<h2::ConnectionPtr>> dialH2(unsigned short port, CancelScopePtr scope) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error("connect: " + ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true));
  StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
  auto connection = co_await h2::Connection::start(transport, scope);
  co_return connection;
}

// Drops the error text, so a caller can only test for null.
inline asio::awaitable<h2::ConnectionPtr> dialH2OrNull(unsigned short port, CancelScopePtr scope) {
  auto connection = co_await dialH2(port, scope);
  if (!connection) co_return nullptr;
  co_return *connection;
}

// Reads the whole body; the error that ended it unless it was eof.
inline asio::awaitable<error_code> readBody(Stream& stream, std::string& body) {
  char buf[16384];
  for (;;) {
    auto r = co_await stream.readSome(asio::buffer(buf));
    // Bytes are kept before the error is looked at, since a read may deliver both at once.
    body.append(buf, r.bytes);
    if (r.ec == asio::error::eof) co_return error_code{};
    if (r.ec) co_return r.ec;
  }
}

// A linear congruential generator with 32-bit wraparound gives the top byte of each state. The
// same seed and size always give the same string, so tests can rebuild the expected body instead
// of storing it.
inline std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace quillon::core::test
