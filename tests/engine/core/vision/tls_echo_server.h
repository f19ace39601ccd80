#pragma once
// A TLS server on loopback that echoes every byte: the inner TLS a Vision connection carries
// when the application's own connection is TLS. `maxVersion` picks TLS 1.3 or 1.2.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::core::vision::test {

class TlsEchoServer {
 public:
  TlsEchoServer(boost::asio::any_io_executor ex, const std::string& certFile, const std::string& keyFile, int maxVersion);
  ~TlsEchoServer();
  std::uint16_t port() const;
  // Connections whose client ended cleanly (the end of the TCP stream, nothing foreign before
  // it), and those that ended in an error (bytes that were no record of this TLS, say).
  int cleanEnds() const;
  int brokenEnds() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::core::vision::test
