/*
 * Opens proxied connections as HTTP requests according to the plan. create() builds the transport,
 * and a second one when the download has its own settings. open() obtains a requester for each
 * direction and passes them to openSession, which sends the requests the mode calls for and wraps
 * them in a SessionStream. Once that stream exists it closes the requesters; until then open()
 * does so on failure. Background coroutines reach the session through weak pointers, so they never
 * keep it alive.
 */
#include "core/transport/xhttp/xhttp_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "core/transport/xhttp/h1_requester.h"
#include "core/transport/xhttp/h2_pool.h"
#include "core/transport/xhttp/h2_requester.h"
#include "core/transport/xhttp/packet_uplink.h"
#include "core/transport/xhttp/session_stream.h"
#include "core/transport/xhttp/xhttp_random.h"

// GCC 12 pairs the inlined operator delete of Asio's coroutine frames with the wrong allocation
// function (a false positive: the frame allocates and frees through Asio's own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::core::xhttp {

namespace asio = boost::asio;

Transport::Transport(XhttpConfig config, Plan plan, Target target)
    : config_(std::move(config)), plan_(std::move(plan)), target_(std::move(target)),
      pool_(std::make_shared<H2Pool>(config_.xmux)) {}

Result<std::shared_ptr<Transport>> Transport::create(const StreamConfig& config, const std::string& address) {
  auto plan = planFor(config);
  if (!plan) return Error::wrap("xhttp", plan.error());
  std::string tlsName = config.security == StreamSecurity::tls       ? config.tls.serverName
                        : config.security == StreamSecurity::reality ? config.reality.serverName
                                                                     : std::string();
  auto target = targetFor(config.xhttp, plan->scheme, tlsName, address);
  // The constructor is private, so make_shared cannot reach it.
  auto transport = std::shared_ptr<Transport>(new Transport(config.xhttp, *plan, std::move(target)));
  // The download side is a full transport made by the same function, with its own plan, target and
  // connection pool. Its errors gain a prefix that tells which settings were wrong.
  if (const auto& d = config.xhttp.download) {
    auto download = create(*d->stream, d->address);
    if (!download) return Error::wrap("downloadSettings", download.error());
    transport->download_ = *download;
  }
  return transport;
}

std::size_t Transport::pooledConnections() const { return pool_->connections(); }

// Each call draws a new padding length, so requests of one session can differ in size. Streamed
// uploads are chunked because their length is unknown at the start; a packet post gets its exact
// length from the caller afterwards.
RequestSpec Transport::request(RequestKind kind, std::string method, std::string path) const {
  RequestSpec spec;
  spec.method = std::move(method);
  spec.path = std::move(path);
  spec.headers = requestHeaders(config_, target_, kind, static_cast<std::size_t>(pick(config_.xPaddingBytes)));
  if (kind == RequestKind::streamUpload || kind == RequestKind::streamOne) spec.body = RequestBody::chunked;
  // The download of HTTP/1.1 holds its connection to the end; only uploads reuse theirs.
  spec.keepAlive = kind == RequestKind::packetPost;
  return spec;
}

namespace {

// The head of a response that must be 200, within the dial's time and cancellation.
asio::awaitable<Status> expectOk(const ExchangePtr& exchange, const CancelScopePtr& scope, const char* what) {
  // Closing the exchange on cancellation ends the wait for the status below; the handler holds its
  // own reference to it.
  auto stop = scope->onCancel([exchange] { exchange->close(); });
  auto status = co_await exchange->responseStatus();
  stop.reset();
  // Tested before the status, because a cancellation that closed the exchange would otherwise be
  // reported as a failed request.
  if (scope->cancelled()) co_return Error("connection cancelled");
  if (!status) co_return Error::wrap(std::string("xhttp ") + what, status.error());
  if (*status != 200) co_return Error(std::string("xhttp ") + what + ": server answered HTTP status " + std::to_string(*status));
  co_return okStatus();
}

// The answer to a streamed upload carries nothing but keep-alive padding; it is read and
// dropped, and anything but 200 ends the session.
asio::awaitable<void> drainUploadResponse(ExchangePtr upload, std::weak_ptr<SessionStream> session) {
  auto status = co_await upload->responseStatus();
  if (status && *status == 200) {
    unsigned char sink[4096];
    for (;;) {
      // After a 200, any end of this response just stops the reading; it does not fail the
      // session, whose download may still be running.
      auto r = co_await upload->readSome(asio::buffer(sink));
      if (r.ec) break;
    }
    co_return;
  }
  if (auto s = session.lock()) s->fail();
}

}  // namespace

asio::awaitable<Result<RequesterPtr>> Transport::requester(ConnectionOpener opener, CancelScopePtr scope,
                                                          CancelScopePtr poolScope) const {
  if (plan_.version == HttpVersion::http1) co_return RequesterPtr(std::make_shared<H1Requester>(opener, target_.authority));
  // A pooled connection serves later sessions too, so it should live in the pool's scope; without
  // one it is tied to this connection's scope.
  CancelScopePtr connectionScope = poolScope ? poolScope : scope;
  auto lease = co_await pool_->acquire(opener, scope, connectionScope);
  if (!lease) co_return Error::wrap("xhttp", lease.error());
  co_return RequesterPtr(std::make_shared<H2Requester>(*lease, target_));
}

asio::awaitable<Result<StreamPtr>> Transport::open(ConnectionOpener opener, CancelScopePtr scope, CancelScopePtr poolScope,
                                                  ConnectionOpener downloadOpener) const {
  auto up = co_await requester(opener, scope, poolScope);
  if (!up) co_return up.error();
  // HTTP/1.1 downloads hold a connection of their own; over HTTP/2 both share one.
  Result<RequesterPtr> down = *up;
  // The download transport applies its own HTTP version here, so the two directions may use
  // different ones.
  if (download_) down = co_await download_->requester(downloadOpener, scope, poolScope);
  else if (plan_.version == HttpVersion::http1) down = co_await requester(opener, scope, poolScope);
  if (!down) {
    (*up)->close();
    co_return Error::wrap("downloadSettings", down.error());
  }
  RequesterPtr downRequester = *down, upRequester = *up;
  // openSession returns early from many places without closing anything; the cleanup below covers
  // them all.
  auto session = co_await openSession(downRequester, upRequester, scope);
  if (!session) {
    downRequester->close();
    upRequester->close();
  }
  co_return session;
}

asio::awaitable<Result<StreamPtr>> Transport::openSession(RequesterPtr down, RequesterPtr up, CancelScopePtr scope) const {
  auto ex = co_await asio::this_coro::executor;
  std::vector<RequesterPtr> requesters{down};
  // Over shared HTTP/2 both names hold the same requester, which must be listed once so the
  // session closes it once.
  if (up != down) requesters.push_back(up);

  // One exchange serves as both downlink and uplink, which SessionStream recognizes by comparing
  // the pointers and then closes once. No session id is made, as there is no second request to
  // match.
  if (plan_.mode == Mode::streamOne) {
    RequestSpec spec = request(RequestKind::streamOne, config_.uplinkHttpMethod, streamOnePath(target_));
    auto both = co_await down->open(std::move(spec), scope);
    if (!both) co_return Error::wrap("xhttp", both.error());
    if (auto s = co_await expectOk(*both, scope, "request"); !s) co_return s.error();
    co_return StreamPtr(std::make_shared<SessionStream>(*both, *both, std::move(requesters)));
  }

  // Both directions put this same id in their paths.
  const std::string sessionId = newSessionId();
  // The download's own settings shape its request, where it has them.
  const Transport& downSide = download_ ? *download_ : *this;
  RequestSpec downloadSpec = downSide.request(RequestKind::download, "GET", downloadPath(downSide.target_, sessionId));
  // The download must be open and answered with 200 before an upload starts, so a refusing server
  // fails the dial before the caller has a stream to write to.
  auto download = co_await down->open(std::move(downloadSpec), scope);
  if (!download) co_return Error::wrap("xhttp download", download.error());
  if (auto s = co_await expectOk(*download, scope, "download"); !s) co_return s.error();

  if (plan_.mode == Mode::streamUp) {
    RequestSpec uploadSpec = request(RequestKind::streamUpload, config_.uplinkHttpMethod, streamUpPath(target_, sessionId));
    auto upload = co_await up->open(std::move(uploadSpec), scope);
    if (!upload) co_return Error::wrap("xhttp upload", upload.error());
    auto session = std::make_shared<SessionStream>(*download, *upload, std::move(requesters));
    std::weak_ptr<SessionStream> weakSession = session;
    ExchangePtr uploadExchange = *upload;
    // The upload's answer is not awaited here, since its body is still to be written by the
    // caller; the drain coroutine watches for it alongside.
    asio::co_spawn(ex, drainUploadResponse(uploadExchange, weakSession), asio::detached);
    co_return StreamPtr(session);
  }

  PacketUplink::Options options;
  // Size and interval are drawn once, so they stay the same for the whole session.
  options.maxPostBytes = static_cast<std::size_t>(pick(config_.scMaxEachPostBytes));
  options.minInterval = std::chrono::milliseconds(pick(config_.scMinPostsIntervalMs));
  // The sender outlives this call; it keeps the transport that shapes its requests.
  options.request = [self = shared_from_this(), sessionId](std::uint64_t seq, std::size_t size) {
    // The sequence number goes into the path, giving each post of the session its own address.
    auto spec = self->request(RequestKind::packetPost, self->config_.uplinkHttpMethod, packetPath(self->target_, sessionId, seq));
    spec.body = RequestBody::length;
    spec.contentLength = size;
    return spec;
  };
  auto uplink = std::make_shared<PacketUplink>(ex, up, std::move(options), scope);
  // The uplink is passed twice: as the stream to write to, and as the PacketUplink whose settle()
  // the session awaits when the download ends.
  auto session = std::make_shared<SessionStream>(*download, uplink, std::move(requesters), uplink);
  std::weak_ptr<SessionStream> weak = session;
  // The session owns the uplink and the uplink keeps this callback, so a strong pointer here would
  // form a cycle and neither would be freed. The sender starts only now, when there is a session
  // to fail.
  uplink->start([weak](const Error&) {
    if (auto s = weak.lock()) s->fail();
  });
  co_return StreamPtr(session);
}

}  // namespace quillon::core::xhttp
