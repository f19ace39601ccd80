/*
 * Opens connections to one server over the configured transport and security layer. create builds
 * the clients that the configuration calls for, and resolveServer, run before the first dial,
 * looks up a server given by name. dial sets the deadline and passes to dialSteps: raw, ws and
 * httpupgrade take one secured stream from openSecured, while xhttp and grpc get an opener that
 * goes through openAnother. Dials share the resolved addresses under mu_, and a separate thread
 * looks them up again when they grow old or none answers.
 */
#include "core/transport/stream_dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "core/security/reality/reality_client.h"
#include "core/security/tls13/tls13_client.h"
#include "core/stream/socket_stream.h"
#include "core/transport/grpc/grpc_transport.h"
#include "core/transport/http_head.h"
#include "core/transport/http_upgrade.h"
#include "core/transport/tcp_dial.h"
#include "core/transport/websocket.h"
#include "core/transport/xhttp/xhttp_transport.h"

namespace quillon::core {

namespace asio = boost::asio;

StreamDialer::StreamDialer(StreamConfig config, std::string address, std::uint16_t port, std::shared_ptr<TlsClient> tls)
    : config_(std::move(config)), address_(std::move(address)), port_(port), tls_(std::move(tls)) {
  std::string tlsName;
  // Without TLS the name stays empty, and hostHeader falls back from the configured host to the
  // address.
  if (config_.security == StreamSecurity::tls)
    tlsName = config_.tls.serverName.empty() ? address_ : config_.tls.serverName;
  if (config_.network == StreamNetwork::ws) host_ = hostHeader(config_.ws.host, tlsName, address_);
  if (config_.network == StreamNetwork::httpupgrade) host_ = hostHeader(config_.httpUpgrade.host, tlsName, address_);
}

Result<std::shared_ptr<StreamDialer>> StreamDialer::create(const StreamConfig& config, std::string address,
                                                          std::uint16_t port) {
  if (config.network != StreamNetwork::raw && config.network != StreamNetwork::ws &&
      config.network != StreamNetwork::httpupgrade && config.network != StreamNetwork::xhttp &&
      config.network != StreamNetwork::grpc)
    return Error("transport \"" + config.networkName + "\" is not implemented yet");
  std::shared_ptr<xhttp::Transport> xhttpTransport;
  if (config.network == StreamNetwork::xhttp) {
    auto t = xhttp::Transport::create(config, address);
    if (!t) return t.error();
    xhttpTransport = *t;
  }
  // At most one of tls, tls13Options and realityClient gets set, and openSecured picks the
  // handshake by which one is not null; none means plain TCP.
  std::shared_ptr<TlsClient> tls;
  std::shared_ptr<const tls13::ClientOptions> tls13Options;
  if (config.security == StreamSecurity::tls) {
    std::vector<std::string> alpn = config.tls.alpn;
    // The upgrade transports speak HTTP/1.1; a server that picked h2 would refuse the upgrade.
    // xhttp offers what is configured and speaks the HTTP version its settings pick.
    // gRPC is HTTP/2 only.
    if (config.network == StreamNetwork::grpc) alpn = {"h2"};
    else if (config.network != StreamNetwork::raw && config.network != StreamNetwork::xhttp) alpn = {"http/1.1"};
    else if (alpn.empty()) alpn = {"h2", "http/1.1"};
    std::string name = config.tls.serverName.empty() ? address : config.tls.serverName;
    if (config.tls.fingerprint == "unsafe" || config.tls.fingerprint == "hellogolang") {
      // No browser to look like: OpenSSL's own client.
      auto client = TlsClient::create(name, alpn);
      if (!client) return client.error();
      tls = *client;
    } else {
      auto options = std::make_shared<tls13::ClientOptions>();
      options->hello.serverName = name;
      options->hello.alpn = alpn;
      options->hello.fingerprint = config.tls.fingerprint.empty() ? "chrome" : config.tls.fingerprint;
      options->verifyName = name;
      tls13Options = options;
    }
  }
  std::shared_ptr<reality::RealityClient> realityClient;
  if (config.security == StreamSecurity::reality) {
    auto client = reality::RealityClient::create(config.reality, address);
    if (!client) return client.error();
    realityClient = *client;
  }
  // address is moved away here, so whatever needs the parameter has to come earlier; below,
  // dialer->address_ is used.
  auto dialer = std::shared_ptr<StreamDialer>(new StreamDialer(config, std::move(address), port, std::move(tls)));
  dialer->tls13_ = std::move(tls13Options);
  dialer->reality_ = std::move(realityClient);
  dialer->xhttp_ = std::move(xhttpTransport);
  // The download side may have another address and other security, so it gets a full dialer of its
  // own through the same create().
  if (const auto& d = config.xhttp.download; d && config.network == StreamNetwork::xhttp) {
    auto download = create(*d->stream, d->address, d->port);
    if (!download) return Error::wrap("xhttp downloadSettings", download.error());
    dialer->xhttpDownload_ = *download;
  }
  if (config.network == StreamNetwork::grpc)
    dialer->grpc_ = std::make_shared<grpc::Transport>(config.grpc, grpc::callAuthority(config, dialer->address_, port));
  return dialer;
}

asio::awaitable<Result<StreamPtr>> StreamDialer::dial(const OutboundEnv& env, CancelScopePtr scope) const {
  // The deadline cancels a scope of its own, so a timeout is told apart from a cancel.
  auto stepScope = scope->child();
  Deadline deadline(co_await asio::this_coro::executor, env.options.handshakeTimeout, stepScope);
  auto r = co_await dialSteps(env, stepScope);
  // The deadline cancels only stepScope, so an expired deadline with scope still live means a
  // timeout. If the caller cancelled as well, the error from the steps is passed on instead.
  if (!r && deadline.expired() && !scope->cancelled())
    co_return Error("dial " + address_ + ":" + std::to_string(port_) + ": handshake timed out");
  if (!r) co_return Error::wrap("dial " + address_ + ":" + std::to_string(port_), r.error());
  co_return r;
}

// An IP literal needs no lookup: named_ stays false, addresses_ stays empty and targets() falls
// back to address_. lookup_ and named_ are written without mu_, so this has to finish before any
// dial starts.
Status StreamDialer::resolveServer(const ServerLookup& lookup) {
  if (xhttpDownload_) {
    if (auto s = xhttpDownload_->resolveServer(lookup); !s) return s;
  }
  error_code ec;
  asio::ip::make_address(address_, ec);
  if (!ec) return okStatus();
  lookup_ = lookup;
  named_ = true;
  auto found = lookUp();
  if (!found) return found.error();
  keep(std::move(*found));
  return okStatus();
}

// Blocks until the answer is there. Without a lookup_ it asks the system resolver, whose
// io_context need not run because the call is synchronous; only the addresses are kept, as dialTcp
// gets port_ separately. An empty answer is an error, so keep() is not given an empty list.
Result<std::vector<std::string>> StreamDialer::lookUp() const {
  std::vector<std::string> found;
  if (lookup_) {
    auto addresses = lookup_(address_);
    if (!addresses) return Error::wrap("resolve " + address_, addresses.error());
    for (const auto& a : *addresses) found.push_back(a.to_string());
  } else {
    error_code ec;
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    auto results = resolver.resolve(address_, std::to_string(port_), asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return Error("resolve " + address_ + ": " + ec.message());
    for (const auto& r : results) found.push_back(r.endpoint().address().to_string());
  }
  if (found.empty()) return Error("resolve " + address_ + ": no address");
  return found;
}

void StreamDialer::keep(std::vector<std::string> found) const {
  std::lock_guard hold(mu_);
  addresses_ = std::move(found);
  resolvedAt_ = std::chrono::steady_clock::now();
}

namespace {

// Lookups block (they are the engine's own resolver or the system's): they run here, one at a
// time, never on a thread that carries connections.
asio::thread_pool& lookupThread() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

std::vector<std::string> StreamDialer::targets(const OutboundEnv& env) const {
  std::vector<std::string> out;
  bool stale = false;
  {
    std::lock_guard hold(mu_);
    out = addresses_;
    // lookingUp_ is set under the same lock, so of several dials that find the addresses old only
    // one posts a lookup. With a lifetime of ten minutes, addresses found eleven minutes ago count
    // as old.
    stale = named_ && !out.empty() && !lookingUp_ &&
            std::chrono::steady_clock::now() - resolvedAt_ >= env.options.serverAddressLifetime;
    if (stale) lookingUp_ = true;
  }
  if (stale) {
    // This dial takes the old addresses; the ones found serve the next.
    asio::post(lookupThread(), [self = shared_from_this()] {
      // A failed lookup leaves the addresses and resolvedAt_ as they were, so a later dial tries
      // again. keep() locks mu_ itself, which is why the lock here comes after it.
      auto found = self->lookUp();
      if (found) self->keep(std::move(*found));
      std::lock_guard hold(self->mu_);
      self->lookingUp_ = false;
    });
  }
  if (out.empty()) out.push_back(address_);
  return out;
}

// True only if the lookup gave a list different from the one stored, compared in order. An
// unchanged list still renews resolvedAt_, so targets() does not soon post another lookup for it.
asio::awaitable<bool> StreamDialer::lookUpAgain() const {
  auto self = shared_from_this();
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  auto ask = [self]() -> asio::awaitable<std::optional<std::vector<std::string>>> {
    auto r = self->lookUp();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  auto asked = asio::co_spawn(lookupThread(), ask, asio::use_awaitable);
  // The lookup blocks the pool's thread; this coroutine is suspended meanwhile and resumes on its
  // own executor.
  auto found = co_await std::move(asked);
  if (!found) co_return false;
  {
    std::lock_guard hold(mu_);
    if (*found == addresses_) {
      resolvedAt_ = std::chrono::steady_clock::now();
      co_return false;
    }
  }
  keep(std::move(*found));
  co_return true;
}

// Takes self and env by value so that the coroutine frame owns what it uses, whenever the opener
// is called. Each connection gets a full handshakeTimeout of its own.
asio::awaitable<Result<StreamPtr>> StreamDialer::openAnother(std::shared_ptr<const StreamDialer> self, OutboundEnv env,
                                                             CancelScopePtr scope) {
  auto stepScope = scope->child();
  Deadline deadline(co_await asio::this_coro::executor, env.options.handshakeTimeout, stepScope);
  auto r = co_await self->openSecured(env, stepScope);
  if (!r && deadline.expired() && !scope->cancelled()) co_return Error("connect: handshake timed out");
  co_return r;
}

asio::awaitable<Result<StreamPtr>> StreamDialer::dialSteps(const OutboundEnv& env, CancelScopePtr scope) const {
  if (xhttp_) {
    // The opener keeps the dialer and a copy of env, so it stays usable after this call returns.
    // downloadOpener stays empty unless there is a separate download server.
    xhttp::ConnectionOpener opener = [self = shared_from_this(), env](CancelScopePtr s) { return openAnother(self, env, s); };
    xhttp::ConnectionOpener downloadOpener;
    if (xhttpDownload_) {
      std::shared_ptr<const StreamDialer> download = xhttpDownload_;
      downloadOpener = [download, env](CancelScopePtr s) { return openAnother(download, env, s); };
    }
    co_return co_await xhttp_->open(opener, scope, env.instanceScope, downloadOpener);
  }
  if (grpc_) {
    grpc::ConnectionOpener opener = [self = shared_from_this(), env](CancelScopePtr s) { return openAnother(self, env, s); };
    co_return co_await grpc_->open(opener, scope, env.instanceScope);
  }
  auto secured = co_await openSecured(env, scope);
  if (!secured) co_return secured.error();
  StreamPtr stream = *secured;
  // Until the upgrade is done, cancelling means closing this stream.
  auto stop = scope->onCancel([stream] { stream->close(); });
  Result<StreamPtr> out = stream;
  if (config_.network == StreamNetwork::ws) out = co_await websocketHandshake(stream, config_.ws, host_);
  else if (config_.network == StreamNetwork::httpupgrade) out = co_await httpUpgradeHandshake(stream, config_.httpUpgrade, host_);
  // Dropped before the stream is handed out, or a later cancel would close it under its new owner.
  // The check that follows catches a cancel that came earlier, when the stream may be closed
  // although the handshake succeeded.
  stop.reset();
  if (scope->cancelled()) {
    stream->close();
    co_return Error("connection cancelled");
  }
  if (!out) stream->close();
  co_return out;
}

asio::awaitable<Result<StreamPtr>> StreamDialer::openSecured(const OutboundEnv& env, CancelScopePtr scope) const {
  Result<asio::ip::tcp::socket> socket = Error("no address to dial");
  // Two rounds at most. If addresses A and B both fail, lookUpAgain() asks anew; if it finds C,
  // the second round dials C, and a failure there is final. A server given as an IP literal gets
  // one round.
  for (int round = 0; round < 2; ++round) {
    for (const auto& target : targets(env)) {
      socket = co_await dialTcp(target, port_, env.options.sockets, scope);
      if (socket || scope->cancelled()) break;
    }
    // None of the server's addresses answered: it may have moved; dial once more if it has.
    if (socket || scope->cancelled() || !named_ || round > 0) break;
    bool moved = co_await lookUpAgain();
    if (!moved || scope->cancelled()) break;
  }
  if (!socket) co_return socket.error();
  StreamPtr stream;
  if (tls13_) {
    StreamPtr tcp = std::make_shared<SocketStream>(std::move(*socket));
    // The options are const and shared by all dials, so the handshake gets a copy it can take
    // over.
    tls13::ClientOptions options = *tls13_;
    auto session = co_await tls13::handshake(tcp, std::move(options), scope);
    if (!session) co_return session.error();
    stream = session->stream;
  } else if (tls_) {
    auto secured = co_await tls_->handshake(std::move(*socket), scope);
    if (!secured) co_return secured.error();
    stream = *secured;
  } else if (reality_) {
    StreamPtr tcp = std::make_shared<SocketStream>(std::move(*socket));
    auto secured = co_await reality_->handshake(tcp, env, scope);
    if (!secured) co_return secured.error();
    stream = *secured;
  } else {
    stream = std::make_shared<SocketStream>(std::move(*socket));
  }
  co_return stream;
}

}  // namespace quillon::core
