#include "core/stream/socket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon::core {

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<IoResult> SocketStream::readSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, nothrow);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketStream::writeSome(asio::const_buffer buffer) {
  auto [ec, n] = co_await socket_.async_write_some(buffer, nothrow);
  co_return IoResult{ec, n};
}

asio::awaitable<error_code> SocketStream::shutdownWrite() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void SocketStream::close() {
  // The socket belongs to its executor (a connection's strand); closing there keeps the
  // pending operations of that strand consistent.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    auto& s = static_cast<SocketStream&>(*self).socket_;
    error_code ignored;
    s.close(ignored);
  });
}

}  // namespace quillon::core
