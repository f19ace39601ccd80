#pragma once
// One HTTP request of an xhttp session, whichever HTTP version carries it: writes are the
// request body, reads the response body. A Requester opens them, over HTTP/1.1 connections
// of their own or as streams of a shared HTTP/2 connection.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/stream/stream.h"
#include "core/transport/xhttp/h1_message.h"
#include "core/transport/xhttp/xhttp_request.h"

namespace quillon::core::xhttp {

// Opens one more secured connection to the server (TCP, then TLS or REALITY when configured).
using ConnectionOpener = std::function<asio::awaitable<Result<StreamPtr>>(CancelScopePtr)>;

struct RequestSpec {
  std::string method;
  std::string path;
  HeaderList headers;             // names as a browser writes them
  RequestBody body = RequestBody::none;
  std::uint64_t contentLength = 0;
  bool keepAlive = true;          // HTTP/1.1: the connection may carry later requests
};

class Exchange : public Stream {
 public:
  // The response status, once its head has arrived.
  virtual asio::awaitable<Result<int>> responseStatus() = 0;
  // Reads what is left of the response body and lets the connection carry the next request.
  virtual asio::awaitable<error_code> finish() = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;

class Requester {
 public:
  virtual ~Requester() = default;
  // Sends the request head; the body follows through the exchange's writes.
  virtual asio::awaitable<Result<ExchangePtr>> open(RequestSpec spec, CancelScopePtr scope) = 0;
  // Closes what this requester holds open for its session.
  virtual void close() = 0;
};

using RequesterPtr = std::shared_ptr<Requester>;

}  // namespace quillon::core::xhttp
