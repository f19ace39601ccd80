#pragma once
// A TLS 1.3 site on loopback that speaks first, as large sites and HTTP/2 servers do: right
// after the handshake it sends its session tickets and then `greeting`, each part in a write
// (and so a record) of its own, without waiting for a request. Whatever the client sends afterwards is read and
// dropped.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillon::core::test {

class TalkingSite {
 public:
  TalkingSite(boost::asio::any_io_executor ex, const std::string& certFile, const std::string& keyFile,
              std::vector<std::vector<unsigned char>> greeting);
  ~TalkingSite();
  std::uint16_t port() const;
  // Handshakes that completed, that is, visitors that were greeted.
  int greeted() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillon::core::test
