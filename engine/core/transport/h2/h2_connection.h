#pragma once
// An HTTP/2 client connection (on nghttp2) over a stream of the core, with prior knowledge:
// the preface goes out at once, no upgrade and no ALPN needed (REALITY never negotiates one).
// Many request streams share the connection; each is a Stream of its own whose reads and
// writes are the request and response bodies. The gRPC and XHTTP transports stand on it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/stream/stream.h"

namespace quillon::core::h2 {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path;
  Headers headers;           // regular headers, lower-case names
  bool endStream = false;    // no request body (GET)
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

// One request: writeSome sends DATA, shutdownWrite ends the request body (END_STREAM),
// readSome yields the response body, eof at its end; close resets the stream (RST_STREAM).
class RequestStream : public Stream {
 public:
  // The response head, waited for; an error if the stream ends or is reset before it.
  virtual asio::awaitable<Result<ResponseHead>> response() = 0;
  // Trailers, once the body has ended (gRPC status lives there).
  virtual const Headers& trailers() const = 0;
};

using RequestStreamPtr = std::shared_ptr<RequestStream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Starts the session over `transport` (already secured) and runs it until closed.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> start(StreamPtr transport, CancelScopePtr scope);

  virtual asio::awaitable<Result<RequestStreamPtr>> open(Request request) = 0;
  // Waits for the server's SETTINGS, its side of the connection preface: proof that it speaks
  // HTTP/2 at all. An error if the connection ends first. Requests need not wait for it.
  virtual asio::awaitable<Status> peerReady() = 0;
  // False once the peer sent GOAWAY, the transport failed, or the connection was closed.
  virtual bool usable() const = 0;
  virtual std::size_t openStreams() const = 0;
  virtual void close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace quillon::core::h2
