#pragma once
// An xhttp server of the test's own on loopback, speaking HTTP/1.1: it records every request
// (method, path, headers, body size, arrival) and answers uploads with 200. The download gets
// 200 and a chunked body of `firstBytes`; then, when asked, the connection is reset.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::core::test {

struct RecordedRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bodySize = 0;
  std::chrono::steady_clock::time_point arrived;

  std::string header(const std::string& name) const;
};

class FakeXhttpServer {
 public:
  FakeXhttpServer(boost::asio::any_io_executor ex, std::string firstBytes, bool resetAfterDownload);
  ~FakeXhttpServer();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<RecordedRequest> requests() const;

  struct Log {
    std::mutex mu;
    std::vector<RecordedRequest> requests;
  };

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace quillon::core::test
