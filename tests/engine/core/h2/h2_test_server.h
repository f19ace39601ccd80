#pragma once
// A small HTTP/2 server (cleartext, prior knowledge) of the tests' own, on nghttp2, for what
// off-the-shelf servers do not do on request. What it does depends on how the path starts:
//   /echo            200, every DATA byte sent back, trailers "grpc-status: 0" at the end
//                    (bytes echoed are gRPC messages echoed, so it is a gun tunnel's echo too);
//                    /echo-fail ends with grpc-status 13, /echo-cut with a byte of a message
//                    that never comes
//   /reset/N         like /echo, but the stream is reset (RST_STREAM) once N bytes came in
//   /ping            like /echo, and a PING to the client (its answers are counted)
//   /goaway          like /echo, and GOAWAY naming this stream as the last one served
//   /drop/N          like /echo, but the whole connection is dropped once N bytes came in
//   /fail            a gRPC call refused at once: grpc-status 14 in the head, no body
//   anything else    404 with an empty body
// Runs on its own thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillon::core::test {

class H2TestServer {
 public:
  H2TestServer();
  ~H2TestServer();
  unsigned short port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Bytes received for echo and not yet sent back, over all streams: what the client's
  // flow control holds back.
  long unsentEcho() const { return unsent_.load(); }
  int pingAcks() const { return pingAcks_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<long> unsent_{0};
  std::atomic<int> pingAcks_{0};
  std::thread thread_;
};

}  // namespace quillon::core::test
