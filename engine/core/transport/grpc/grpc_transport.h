#pragma once
// The gRPC transport of one outbound server: every proxied connection is a call (an HTTP/2
// stream) on ONE HTTP/2 connection to the server, opened when first needed and replaced once
// it takes no more streams (GOAWAY, a failed transport). Connections that start together
// wait for the one being opened instead of opening their own.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/config/config.h"
#include "core/stream/stream.h"
#include "core/transport/h2/h2_connection.h"

namespace quillon::core::grpc {

// Opens the secured connection (TCP, then TLS or REALITY) the HTTP/2 connection runs on.
using ConnectionOpener = std::function<boost::asio::awaitable<Result<StreamPtr>>(CancelScopePtr)>;

// The :authority of the calls: the TLS server name, else the server's name unless REALITY
// hides it, else "address:port".
std::string callAuthority(const StreamConfig& config, const std::string& address, std::uint16_t port);

class Transport {
 public:
  Transport(GrpcConfig config, std::string authority);
  ~Transport();

  // `scope` bounds opening a connection if one is needed; `connectionScope` is the shared
  // connection's life (the instance's).
  boost::asio::awaitable<Result<StreamPtr>> open(const ConnectionOpener& opener, CancelScopePtr scope,
                                                 CancelScopePtr connectionScope);
  // The shared connection, for tests and status: null before the first call.
  h2::ConnectionPtr connection() const;

 private:
  boost::asio::awaitable<Result<h2::ConnectionPtr>> usableConnection(const ConnectionOpener& opener,
                                                                     CancelScopePtr scope, CancelScopePtr connectionScope);
  h2::Request request() const;

  GrpcConfig config_;
  std::string authority_;
  std::string path_;
  AsyncMutex opening_;
  mutable std::mutex mu_;
  h2::ConnectionPtr connection_;
};

}  // namespace quillon::core::grpc
