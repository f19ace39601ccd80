/*
 * Lets a connection be read and written before its socket exists. State changes are dispatched to
 * the strand, so the flags need no lock as long as reads and writes run there too. A timer that
 * does not expire serves as the event: attaching or closing cancels it, and woken waiters look at
 * the state again.
 */
#include "core/inbound/deferred_socket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon::core {

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
}

void DeferredSocketStream::attach(asio::ip::tcp protocol, int fd) {
  asio::dispatch(strand_, [self = shared_from_this(), protocol, fd] {
    auto& s = static_cast<DeferredSocketStream&>(*self);
    // A late or second descriptor has no owner here, so it is closed rather than leaked.
    if (s.closed_ || s.socket_) {
      ::close(fd);
      return;
    }
    s.socket_.emplace(s.strand_);
    error_code ec;
    s.socket_->assign(protocol, fd, ec);
    // A failed assign leaves the descriptor with us; marking the stream closed makes waiters end
    // with operation_aborted instead of waiting on.
    if (ec) {
      ::close(fd);
      s.socket_.reset();
      s.closed_ = true;
    }
    s.ready_.cancel();
  });
}

void DeferredSocketStream::resetOnClose() {
  asio::dispatch(strand_, [self = shared_from_this()] { static_cast<DeferredSocketStream&>(*self).reset_ = true; });
}

asio::awaitable<bool> DeferredSocketStream::waitForSocket() {
  while (!socket_ && !closed_) {
    error_code ec;
    // The wait normally ends by cancellation, so its error says nothing; the loop condition
    // decides.
    co_await ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return socket_.has_value() && !closed_;
}

asio::awaitable<IoResult> DeferredSocketStream::readSome(asio::mutable_buffer buffer) {
  if (!co_await waitForSocket()) co_return IoResult{asio::error::operation_aborted, 0};
  auto [ec, n] = co_await socket_->async_read_some(buffer, nothrow);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> DeferredSocketStream::writeSome(asio::const_buffer buffer) {
  if (!co_await waitForSocket()) co_return IoResult{asio::error::operation_aborted, 0};
  auto [ec, n] = co_await socket_->async_write_some(buffer, nothrow);
  co_return IoResult{ec, n};
}

asio::awaitable<error_code> DeferredSocketStream::shutdownWrite() {
  if (!co_await waitForSocket()) co_return asio::error::operation_aborted;
  error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void DeferredSocketStream::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    auto& s = static_cast<DeferredSocketStream&>(*self);
    s.closed_ = true;
    if (s.socket_) {
      error_code ignored;
      // Zero linger turns the close into a RST and must be set before it, so resetOnClose has to
      // come before close.
      if (s.reset_) s.socket_->set_option(asio::socket_base::linger(true, 0), ignored);
      s.socket_->close(ignored);
    }
    s.ready_.cancel();
  });
}

}  // namespace quillon::core
