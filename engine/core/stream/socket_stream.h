/*
 * Adapts one Boost.Asio TCP socket to the Stream interface, so that code written against Stream
 * runs directly over TCP; it takes the socket by move and owns it.
 */
#pragma once
// A connected TCP socket as a Stream.

#include <boost/asio/ip/tcp.hpp>

#include "core/stream/stream.h"

namespace quillon::core {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace quillon::core
