#pragma once
// A TCP relay on loopback between a client and a server that, after a given number of bytes
// from the server, either resets both connections or flips one bit: how a test makes a
// connection break, or be tampered with, in the middle of a stream.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "test_support.h"

namespace quillon::core::test {

class FaultRelay {
 public:
  enum class Fault { reset, flipBit };
  FaultRelay(asio::any_io_executor ex, unsigned short serverPort, Fault fault, std::size_t afterServerBytes);
  ~FaultRelay();
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> accept();
  // Static: a relayed connection may outlive the relay that accepted it.
  static asio::awaitable<void> serve(asio::ip::tcp::socket client, unsigned short serverPort, Fault fault,
                                     std::size_t after);

  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  unsigned short serverPort_;
  Fault fault_;
  std::size_t after_;
};

}  // namespace quillon::core::test
