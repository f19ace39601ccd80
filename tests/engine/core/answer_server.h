#pragma once
// A loopback HTTP server that answers each request with a known body and closes the connection
// at once, as a server does with "Connection: close": plain, or with TLS whose end is the bare
// TCP close (no close_notify), as many servers end it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::core::test {

class AnswerAndCloseServer {
 public:
  // TLS with the certificate and key in these files when `certFile` is not empty.
  AnswerAndCloseServer(boost::asio::any_io_executor ex, std::size_t bodySize, const std::string& certFile = {},
                       const std::string& keyFile = {});
  ~AnswerAndCloseServer();
  std::uint16_t port() const;

  // Everything the server sends on each connection: an HTTP head with Content-Length, the body.
  std::string answer() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::core::test
