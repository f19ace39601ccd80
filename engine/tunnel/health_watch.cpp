// The health watch of the engine record: proves the tunnel works by fetching check pages
// through the VPN server, and moves the connection state, the direct fallback and the reason
// shown to the user accordingly.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/control_relay.h"
#include "core/dial.h"
#include "tunnel/connectivity_probe.h"
#include "tunnel/engine.h"
#include "tunnel/handlers.h"
#include "tunnel/network_reason.h"

namespace quillon::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kCheckLimit = 12s;
constexpr auto kFailingInterval = 3s;
constexpr int kFailuresBeforeFallback = 3;
constexpr auto kClassificationSpacing = 15s;
constexpr auto kClassificationLimit = 3s;

// Waits `delay` unless `scope` is cancelled first; false when it was.
asio::awaitable<bool> sleepUnlessCancelled(core::CancelScopePtr scope, std::chrono::steady_clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  auto wake = scope->onCancel([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !scope->cancelled();
}

}  // namespace

asio::awaitable<bool> Engine::vpnConnectivity(core::CancelScopePtr check, core::InstancePtr watched) {
  // Every probe connection is opened inside the proxy core through the probe outbound, so it
  // tests the VPN server whatever the routing says; names are resolved on the far side.
  ProbeDialer dialer = [watched](std::string destination) -> asio::awaitable<Result<core::StreamPtr>> {
    co_return co_await core::dial(watched, "probe-proxy", destination);
  };
  co_return co_await vpnProbes(dialer, check, connectivityTargets());
}

asio::awaitable<void> Engine::watchHealth(core::CancelScopePtr watch, core::InstancePtr watched,
                                          std::uint64_t watchedGeneration) {
  auto executor = co_await asio::this_coro::executor;
  while (!watch->cancelled()) {
    core::CancelScopePtr check = watch->child();
    asio::steady_timer limit(executor, kCheckLimit);
    limit.async_wait([check](boost::system::error_code ec) {
      if (!ec) check->cancel();
    });
    bool ok = co_await vpnConnectivity(check, watched);
    limit.cancel();
    check->cancel();

    if (!ok) co_await classifyNetwork(watch, watched, watchedGeneration);
    if (!co_await applyHealth(watched, watchedGeneration, ok)) co_return;

    std::chrono::seconds interval;
    {
      auto lock = co_await mu.lock();
      interval = state == "connected" ? healthInterval : kFailingInterval;
    }
    if (!co_await sleepUnlessCancelled(watch, interval)) co_return;
  }
}

asio::awaitable<bool> Engine::applyHealth(core::InstancePtr watched, std::uint64_t watchedGeneration, bool ok) {
  auto lock = co_await mu.lock();
  if (!instance || watched != instance || watchedGeneration != generation) co_return false;

  if (ok) {
    if (directFallback) {
      // Back to the VPN server; if any step fails, the next good check tries again.
      auto vpn = buildHandler(*instance, selected, "proxy", "vless");
      if (!vpn) co_return true;
      if (!proxy->replace(*vpn)) co_return true;
      if (fallback && !fallback(false)) co_return true;
      directFallback = false;
    }
    failed = 0;
    state = "connected";
    networkReason.clear();
    co_return true;
  }

  if (++failed < kFailuresBeforeFallback) co_return true;
  if (!kill && !directFallback) {
    auto direct = buildHandler(*instance, kDirectOutbound, "proxy", "freedom");
    if (!direct || !proxy->replace(*direct)) {
      state = "blocked";
      co_return true;
    }
    directFallback = true;
  }
  if (!kill && directFallback && fallback && !fallback(true)) {
    state = "blocked";
    co_return true;
  }
  state = kill ? "blocked" : "reconnecting";
  co_return true;
}

asio::awaitable<void> Engine::classifyNetwork(core::CancelScopePtr watch, core::InstancePtr watched,
                                              std::uint64_t watchedGeneration) {
  {
    auto lock = co_await mu.lock();
    if (watched != instance || watchedGeneration != generation) co_return;
    auto now = std::chrono::steady_clock::now();
    if (networkChecked != std::chrono::steady_clock::time_point{} && now - networkChecked < kClassificationSpacing)
      co_return;
    networkChecked = now;
    networkReason = physicalInterfacePresent() ? "network_unverified" : "no_network";
  }

  // Whether the service answers directly, outside the tunnel: then the network works and only
  // the VPN server fails. Runs beside the watch, without the engine lock.
  auto ask = [this, watch, watched, watchedGeneration]() -> asio::awaitable<void> {
    control::ControlRoute route = control::defaultControlRoute(*this);
    auto answer = co_await control::controlContext(route, control::ControlContext::within(kClassificationLimit),
                                                   "/me", "GET", "", "");
    auto lock = co_await mu.lock();
    if (watched != instance || watchedGeneration != generation || state == "connected" || watch->cancelled())
      co_return;
    if (!answer) co_return;
    const auto& status = (*answer)["status"];
    if (status.is_number_integer() && status.get<int>() >= 200 && status.get<int>() <= 499)
      networkReason = "vpn_unreachable";
  };
  asio::co_spawn(co_await asio::this_coro::executor, ask, asio::detached);
}

}  // namespace quillon::tunnel
