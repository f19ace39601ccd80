#pragma once
// The application's side of a TUN TCP connection before the kernel has accepted it: the
// connection goes to its outbound as soon as the SYN arrives (the SYN is held until the
// upstream answers), and the accepted socket is attached when it comes. Until then reads and
// writes wait. Lives on the connection's strand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "core/stream/stream.h"

namespace quillon::core {

class DeferredSocketStream final : public Stream {
 public:
  explicit DeferredSocketStream(asio::any_io_executor strand) : strand_(strand), ready_(strand) {
    ready_.expires_at(asio::steady_timer::time_point::max());
  }

  // Hands over the accepted socket's descriptor (from any thread).
  void attach(asio::ip::tcp protocol, int fd);
  // Makes the application see a reset when the socket is closed (from any thread).
  void resetOnClose();

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override;

 private:
  asio::awaitable<bool> waitForSocket();

  asio::any_io_executor strand_;
  asio::steady_timer ready_;
  std::optional<asio::ip::tcp::socket> socket_;
  bool closed_ = false;
  bool reset_ = false;
};

}  // namespace quillon::core
