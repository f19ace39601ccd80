#pragma once
// One HTTP/1.1 connection of the xhttp transport: requests go out whole, responses are read in
// order through one buffer, each body by its framing, so a keep-alive connection carries the
// next request once a response has been read to its end.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/stream/stream.h"
#include "core/transport/http_head.h"
#include "core/transport/xhttp/chunked_decoder.h"
#include "core/transport/xhttp/h1_message.h"

namespace quillon::core::xhttp {

class H1Connection {
 public:
  explicit H1Connection(StreamPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<error_code> send(std::string_view bytes);
  // The next response head; its body is read with readBody.
  asio::awaitable<Result<HttpResponseHead>> readHead();
  // Body bytes of the current response; eof at its end.
  asio::awaitable<IoResult> readBody(asio::mutable_buffer buffer);
  // Reads the current body to its end.
  asio::awaitable<error_code> skipBody();

  // Whether another request may follow on this connection.
  bool reusable() const { return keepAlive_ && bodyDone_ && !broken_; }
  Stream& stream() { return *stream_; }
  void close() { stream_->close(); }

 private:
  asio::awaitable<error_code> fill();
  std::size_t buffered() const { return in_.size() - at_; }
  std::size_t takeBuffered(asio::mutable_buffer buffer, std::size_t limit);

  StreamPtr stream_;
  std::vector<unsigned char> in_;
  std::size_t at_ = 0;
  BodyFraming framing_;
  std::uint64_t left_ = 0;
  ChunkedDecoder chunked_;
  bool bodyDone_ = true;
  bool keepAlive_ = true;
  bool broken_ = false;
};

}  // namespace quillon::core::xhttp
