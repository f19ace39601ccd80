#include "channel/methods.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "control/control_relay.h"
#include "latency/direct_latency.h"
#include "wireguard/control_socket.h"
#include "wireguard/release_sender.h"
#include "wireguard/wireguard_config.h"

// GCC 12 pairs the inlined operator delete of Asio's coroutine frames with the wrong allocation
// function (a false positive: the frame allocates and frees through Asio's own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::channel {

namespace asio = boost::asio;

namespace {

struct Outcome {
  Json result;
  std::optional<Error> error;
};

using Handler = asio::awaitable<Outcome> (*)(Backends&, const Request&);

Outcome failed(Error error) { return Outcome{Json(nullptr), std::move(error)}; }

Outcome fromStatus(const Status& status) {
  if (!status) return failed(status.error());
  return Outcome{};
}

// GCC 12 miscompiles co_await inside braced initialisers, so results go through locals.
asio::awaitable<Outcome> status(Backends& b, const Request&) {
  Json result = co_await b.engine.status();
  co_return Outcome{std::move(result), std::nullopt};
}

asio::awaitable<Outcome> connect(Backends& b, const Request& r) {
  if (!r.OutboundError.empty()) co_return failed(Error(r.OutboundError));
  Status connected = co_await b.engine.connect(r.Outbound, r.Kill);
  co_return fromStatus(connected);
}

// Both steps always run; the tunnel's failure wins over the guard's.
asio::awaitable<Outcome> disconnect(Backends& b, const Request&) {
  Status stopped = co_await b.engine.disconnect();
  Status unguarded = b.guard.platformGuard(false);
  co_return fromStatus(!stopped ? stopped : unguarded);
}

// A running WireGuard tunnel service takes these first: they leave from its process. Once it
// has been decided that the service owns the network, the engine never relays them itself.
asio::awaitable<Outcome> controlRequest(Backends& b, const Request& r) {
  if (b.wireguard) {
    auto forwarded = co_await wireguard::forwardWireGuardControl(*b.wireguard, r);
    if (forwarded) {
      if (!*forwarded) co_return failed(forwarded->error());
      co_return Outcome{std::move(**forwarded), std::nullopt};
    }
  }
  auto answer = co_await control::control(b.engine, r.Path, r.HTTPMethod, r.Body, r.Token);
  if (!answer) co_return failed(answer.error());
  co_return Outcome{std::move(*answer), std::nullopt};
}

asio::awaitable<Outcome> measureLatency(Backends&, const Request& r) {
  Json result = co_await latency::directLatency(r.Host, r.Port);
  co_return Outcome{std::move(result), std::nullopt};
}

// The proxy tunnel goes first (the kill switch stays as it is), then the service starts.
asio::awaitable<Outcome> wireguardConnect(Backends& b, const Request& r) {
  if (!b.wireguard) co_return failed(Error("method not available"));
  if (Status checked = wireguard::parseWireGuard(r.Configuration); !checked) co_return failed(checked.error());
  (void)co_await b.engine.disconnect();
  Status started = co_await b.wireguard->startWireGuard(r.Configuration, r.Kill);
  co_return fromStatus(started);
}

asio::awaitable<Outcome> wireguardStatus(Backends& b, const Request&) {
  if (!b.wireguard) co_return failed(Error("method not available"));
  auto status = co_await b.wireguard->wireGuardStatus();
  if (!status) co_return failed(status.error());
  co_return Outcome{std::move(*status), std::nullopt};
}

asio::awaitable<Outcome> wireguardBinding(Backends& b, const Request& r) {
  if (!b.wireguard) co_return failed(Error("method not available"));
  b.wireguard->binding.set(r);
  co_return Outcome{};
}

// The app may be gone when its tunnel stops: a tunnel found stopped, or a service that no
// longer exists, ends the session and sends the receipt in the background.
asio::awaitable<Outcome> wireguardBindingStatus(Backends& b, const Request&) {
  if (!b.wireguard) co_return failed(Error("method not available"));
  wireguard::WireGuard& wg = *b.wireguard;
  auto status = co_await wg.wireGuardStatus();
  if (status && status->is_object()) {
    bool stopped = status->value("stopped", false);
    bool gone = status->value("state", "") == "disconnected" && wg.wireGuardPlatformAbsent();
    if (stopped || gone) {
      Status ended = co_await wg.stopWireGuard();
      if (!ended) co_return failed(ended.error());
      channel::Request receipt = wg.binding.stoppedWireGuardReceipt();
      asio::co_spawn(co_await asio::this_coro::executor,
                     wireguard::sendStoppedWireGuardReceipt(wireguard::controlReleaseSender(b.engine), std::move(receipt)),
                     asio::detached);
    }
  }
  Json result{{"stopped", wg.binding.released()}};
  if (!status) co_return Outcome{std::move(result), status.error()};
  co_return Outcome{std::move(result), std::nullopt};
}

asio::awaitable<Outcome> wireguardDisconnect(Backends& b, const Request&) {
  if (!b.wireguard) co_return failed(Error("method not available"));
  Status stopped = co_await b.wireguard->stopWireGuard();
  co_return fromStatus(stopped);
}

asio::awaitable<Outcome> unknown(Backends&, const Request&) { co_return failed(Error("unknown method")); }

struct Method {
  std::string_view name;
  bool sideBySide;
  Handler handler;
};

constexpr std::array kMethods = {
    Method{"status", true, status},
    Method{"connect", false, connect},
    Method{"disconnect", false, disconnect},
    Method{"controlRequest", true, controlRequest},
    Method{"measureLatency", true, measureLatency},
    Method{"wireguardStatus", true, wireguardStatus},
    Method{"wireguardBinding", false, wireguardBinding},
    Method{"wireguardConnect", false, wireguardConnect},
    Method{"wireguardDisconnect", false, wireguardDisconnect},
    Method{"wireguardBindingStatus", false, wireguardBindingStatus},
};

const Method* find(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

bool runsSideBySide(std::string_view method) {
  const Method* m = find(method);
  return m && m->sideBySide;
}

asio::awaitable<Reply> call(Backends& backends, const Request& request) {
  const Method* method = find(request.Method);
  Handler handler = method ? method->handler : unknown;
  Outcome outcome;
  try {
    outcome = co_await handler(backends, request);
  } catch (const std::exception&) {
    // Failures are values in the engine; anything thrown is a fault, reported as one.
    outcome = failed(Error("internal fault"));
  }
  Reply reply{request.ID, std::move(outcome.result), std::move(outcome.error)};
  co_return reply;
}

asio::awaitable<Reply> EngineDispatcher::call(const Request& request) {
  Reply reply = co_await channel::call(backends_, request);
  co_return reply;
}

asio::awaitable<void> EngineDispatcher::shutdown() {
  (void)co_await backends_.engine.disconnect();
  if (backends_.wireguard) {
    // Only a tunnel that is gone releases its slot; the send waits for at most its 8 s.
    Status stopped = co_await backends_.wireguard->stopWireGuard();
    if (stopped)
      co_await wireguard::sendStoppedWireGuardReceipt(wireguard::controlReleaseSender(backends_.engine),
                                                      backends_.wireguard->binding.stoppedWireGuardReceipt());
  }
  (void)backends_.guard.platformGuard(false);
}

}  // namespace quillon::channel
