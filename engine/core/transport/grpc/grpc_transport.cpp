#include "core/transport/grpc/grpc_transport.h"

#include <boost/asio/ip/address.hpp>

#include "core/transport/grpc/grpc_path.h"
#include "core/transport/grpc/grpc_stream.h"

namespace quillon::core::grpc {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36";

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// An IPv6 literal in an authority is bracketed.
std::string authorityHost(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

}  // namespace

std::string callAuthority(const StreamConfig& config, const std::string& address, std::uint16_t port) {
  if (config.security == StreamSecurity::tls)
    return authorityHost(config.tls.serverName.empty() ? address : config.tls.serverName);
  if (config.security != StreamSecurity::reality && !isAddress(address)) return address;
  return authorityHost(address) + ":" + std::to_string(port);
}

Transport::Transport(GrpcConfig config, std::string authority)
    : config_(std::move(config)), authority_(std::move(authority)), path_(tunnelPath(config_.serviceName, config_.multiMode)) {}

Transport::~Transport() {
  std::lock_guard hold(mu_);
  if (connection_) connection_->close();
}

h2::ConnectionPtr Transport::connection() const {
  std::lock_guard hold(mu_);
  return connection_;
}

h2::Request Transport::request() const {
  h2::Request r;
  r.method = "POST";
  // The TLS (or REALITY) layer is below HTTP/2, as with grpc-go on insecure credentials.
  r.scheme = "http";
  r.authority = authority_;
  r.path = path_;
  r.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}, {"user-agent", kUserAgent}};
  return r;
}

asio::awaitable<Result<h2::ConnectionPtr>> Transport::usableConnection(const ConnectionOpener& opener,
                                                                      CancelScopePtr scope,
                                                                      CancelScopePtr connectionScope) {
  {
    std::lock_guard hold(mu_);
    if (connection_ && connection_->usable()) co_return connection_;
  }
  auto guard = co_await opening_.lock();
  {
    // Someone else may have opened it while this one waited.
    std::lock_guard hold(mu_);
    if (connection_ && connection_->usable()) co_return connection_;
  }
  if (scope->cancelled()) co_return Error("connection cancelled");
  auto secured = co_await opener(scope);
  if (!secured) co_return secured.error();
  StreamPtr transport = *secured;
  CancelScopePtr life = connectionScope ? connectionScope->child() : CancelScope::make();
  auto started = co_await h2::Connection::start(transport, life);
  if (!started) {
    transport->close();
    co_return started.error();
  }
  // Like grpc-go, a connection is taken once the server has said it speaks HTTP/2: a server
  // that does not, or stays silent, fails this dial instead of every call on it later.
  h2::ConnectionPtr fresh = *started;
  Status ready = Error("connection cancelled");
  {
    auto stop = scope->onCancel([fresh] { fresh->close(); });
    ready = co_await fresh->peerReady();
  }
  if (!ready) {
    fresh->close();
    co_return ready.error();
  }
  h2::ConnectionPtr old;
  {
    std::lock_guard hold(mu_);
    old = std::exchange(connection_, fresh);
  }
  // The old one has no new streams; its last ones finish on it, then it closes.
  old.reset();
  co_return fresh;
}

asio::awaitable<Result<StreamPtr>> Transport::open(const ConnectionOpener& opener, CancelScopePtr scope,
                                                   CancelScopePtr connectionScope) {
  // A connection that turns unusable between the check and the call (GOAWAY in flight) is
  // replaced once.
  for (int attempt = 0;; ++attempt) {
    auto connection = co_await usableConnection(opener, scope, connectionScope);
    if (!connection) co_return connection.error();
    auto call = co_await (*connection)->open(request());
    if (call) {
      StreamPtr stream = std::make_shared<GrpcStream>(*call, config_.multiMode);
      co_return stream;
    }
    if (attempt > 0) co_return Error::wrap("grpc", call.error());
  }
}

}  // namespace quillon::core::grpc
