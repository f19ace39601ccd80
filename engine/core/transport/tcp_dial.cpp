/*
 * Turns a host and port into a connected TCP or UDP socket. Both entry points share one template,
 * which resolves the name, then opens a fresh socket for each address, applies the policy and
 * connects, until one attempt succeeds. The cancel scope is checked after each wait, and a hook
 * registered on it cuts short the step in progress. Deadline cancels such a scope, so a timeout
 * ends a dial the way a cancel does.
 */
#include "core/transport/tcp_dial.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/inbound/tun_device_linux.h"
#include "net/socket_mark.h"

namespace quillon::core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

template <class Resolver>
auto resolve(Resolver& resolver, const std::string& host, std::uint16_t port, const CancelScopePtr& scope) {
  return resolver.async_resolve(host, std::to_string(port), Resolver::numeric_service, nothrow);
}

template <class Socket, class Protocol>
asio::awaitable<Result<Socket>> dial(std::string host, std::uint16_t port, const SocketPolicy& policy,
                                     CancelScopePtr scope, const char* what) {
  auto ex = co_await asio::this_coro::executor;
  using Resolver = typename Protocol::resolver;
  auto resolver = std::make_shared<Resolver>(ex);
  // Posting makes the cancel run on the resolver's own executor, whoever cancels the scope, and
  // the captured pointer keeps the resolver alive until then.
  auto stopResolve = scope->onCancel([resolver] { asio::post(resolver->get_executor(), [resolver] { resolver->cancel(); }); });
  auto [rec, results] = co_await resolve(*resolver, host, port, scope);
  stopResolve.reset();
  if (scope->cancelled()) co_return Error("connection cancelled");
  if (rec) co_return Error("resolve " + host + ": " + rec.message());
  std::string target = host + ":" + std::to_string(port);
  // Reported when the resolver returns an empty list and the loop never runs; otherwise the error
  // of the latest failed connect replaces it.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto socket = std::make_shared<Socket>(ex);
    error_code ec;
    socket->open(entry.endpoint().protocol(), ec);
    if (ec) co_return Error(std::string("open ") + what + " socket: " + ec.message());
    // Must come before the connect, so that the first packet already carries the mark and leaves
    // by the chosen interface. A policy that cannot be applied ends the dial instead of moving on
    // to the next address.
    if (auto s = applySocketPolicy(socket->native_handle(), policy); !s) co_return s.error();
    auto stopConnect = scope->onCancel([socket] {
      asio::post(socket->get_executor(), [socket] {
        error_code ignored;
        socket->close(ignored);
      });
    });
    auto [cec] = co_await socket->async_connect(entry.endpoint(), nothrow);
    stopConnect.reset();
    if (scope->cancelled()) co_return Error("connection cancelled");
    if (!cec) co_return std::move(*socket);
    last = cec;
  }
  co_return Error("connect " + target + ": " + last.message());
}

}  // namespace

Status applySocketPolicy(int fd, const SocketPolicy& policy) {
  if (policy.mark) {
    if (auto s = net::markEngineSocket(fd); !s) return s;
  }
  std::string iface = policy.bindInterface;
  // followDefaultExcept wins over bindInterface. The interface is looked up for each socket, so
  // later dials follow a changed default.
  if (!policy.followDefaultExcept.empty()) {
    auto current = defaultInterface(policy.followDefaultExcept);
    if (!current) return current.error();
    iface = *current;
  }
  if (!iface.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0)
      return Error("bind socket to " + iface + ": " + std::strerror(errno));
  }
  return okStatus();
}

asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(std::string host, std::uint16_t port,
                                                       const SocketPolicy& policy, CancelScopePtr scope) {
  auto r = co_await dial<asio::ip::tcp::socket, asio::ip::tcp>(std::move(host), port, policy, std::move(scope), "tcp");
  if (r) {
    error_code ignored;
    r->set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return r;
}

// A UDP connect only fixes the peer and the route, so success here does not show that the host
// answers.
asio::awaitable<Result<asio::ip::udp::socket>> dialUdp(std::string host, std::uint16_t port,
                                                       const SocketPolicy& policy, CancelScopePtr scope) {
  co_return co_await dial<asio::ip::udp::socket, asio::ip::udp>(std::move(host), port, policy, std::move(scope), "udp");
}

struct Deadline::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool disarmed = false;
  bool expired = false;
};

Deadline::Deadline(asio::any_io_executor executor, std::chrono::milliseconds timeout, CancelScopePtr scope)
    : state_(std::make_shared<State>(executor)) {
  state_->timer.expires_after(timeout);
  state_->timer.async_wait([state = state_, scope = std::move(scope)](error_code ec) {
    // Cancelling a timer cannot recall a handler already queued with success, so the disarmed flag
    // covers that case. The handler holds its own reference to the state, which can outlive the
    // Deadline.
    if (ec || state->disarmed) return;
    state->expired = true;
    scope->cancel();
  });
}

Deadline::~Deadline() {
  state_->disarmed = true;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace quillon::core
