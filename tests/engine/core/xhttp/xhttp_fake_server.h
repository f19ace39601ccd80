#pragma once
// A misbehaving xhttp server on loopback: it answers the download with 200 and a few bytes of
// a chunked body, then resets the connection; uploads are answered with 200.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace quillon::core::test {

class ResettingXhttpServer {
 public:
  // `firstBytes`: the body bytes sent before the reset.
  ResettingXhttpServer(boost::asio::any_io_executor ex, std::string firstBytes);
  ~ResettingXhttpServer();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string firstBytes_;
};

}  // namespace quillon::core::test
