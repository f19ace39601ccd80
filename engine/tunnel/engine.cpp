#include "tunnel/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/tunnel_addresses.h"
#include "tunnel/handlers.h"
#include "tunnel/tunnel_config.h"

namespace quillon::tunnel {

namespace asio = boost::asio;

Json statusObject(const std::string& state, const std::string& networkReason, bool recovering) {
  Json object;
  object["state"] = state;
  object["reason"] = networkReason;
  if (state == "blocked" || state == "reconnecting") {
    object["recovering"] = recovering;
    object["error"] = state == "blocked"
                          ? "Соединение не подтверждено. Защита трафика включена; автоматически проверяем сеть и VPN."
                          : "Соединение не подтверждено. Автоматически проверяем сеть и выбранный VPN.";
  }
  return object;
}

asio::awaitable<Json> Engine::status() {
  auto lock = co_await mu.lock();
  co_return statusObject(state, networkReason, instance && healthCancel);
}

Status Engine::hotSwapLocked(const std::string& outbound) {
  auto handlers = vpnHandlers(*instance, outbound);
  if (!handlers) return handlers.error();
  auto [newProxy, newProbe] = *handlers;
  if (directFallback && fallback) {
    if (Status restored = fallback(false); !restored) {
      (void)newProxy->close();
      (void)newProbe->close();
      return restored;
    }
  }
  if (Status swapped = replacePair(*proxy, *probe, newProxy, newProbe); !swapped) {
    if (directFallback && fallback) (void)fallback(true);
    return swapped;
  }
  return okStatus();
}

namespace {

struct Prepared {
  std::shared_ptr<switchable> proxy, probe;
};

// The new instance's two switchables, added to its outbound manager.
Result<Prepared> addSwitchables(core::Instance& next, std::string_view outbound) {
  auto handlers = vpnHandlers(next, outbound);
  if (!handlers) return handlers.error();
  Prepared p{std::make_shared<switchable>(handlers->first), std::make_shared<switchable>(handlers->second, "probe-proxy")};
  if (Status added = next.outboundManager().addHandler(p.proxy); !added) {
    (void)p.proxy->close();
    (void)p.probe->close();
    return added.error();
  }
  if (Status added = next.outboundManager().addHandler(p.probe); !added) {
    (void)p.probe->close();
    return added.error();
  }
  return p;
}

}  // namespace

asio::awaitable<Status> Engine::coldStartLocked(const std::string& outbound, bool killSwitch) {
  auto created = platform_.createInstance(tunnelConfig(killSwitch));
  if (!created) co_return created.error();
  core::InstancePtr next = *created;

  // Up to here nothing of the running connection has been touched.
  auto prepared = addSwitchables(*next, outbound);
  // The old tunnel's sockets still send from its addresses as it goes (FINs, retransmits):
  // those packets must stay off the physical interface from here on.
  Status guarded = prepared ? guard_.protectTunnelAddresses() : Status(prepared.error());
  if (guarded) guarded = guard_.platformGuard(killSwitch);
  if (!guarded) {
    co_await next->close();  // its close ends whatever was added to it
    co_return guarded;
  }

  // The kill switch is in place before the old tunnel goes, so nothing leaks in between; and
  // both tunnels use the same device name, so the old one must be gone before the new starts.
  co_await stopLocked();

  Status launched = next->start();
  if (launched) launched = guard_.platformAfterStart();
  Result<RouteFallback> routes = launched ? platform_.fallbackController() : Result<RouteFallback>(launched.error());
  // Every program's lookups go into the tunnel too, also without the kill switch; the core
  // answers at the device's DNS address.
  Status announced = routes ? announceDnsLocked() : Status(routes.error());
  if (!announced) {
    co_await next->close();
    (void)dns_.restore();
    co_return announced;
  }

  instance = std::move(next);
  proxy = std::move(prepared->proxy);
  probe = std::move(prepared->probe);
  fallback = std::move(*routes);
  co_return okStatus();
}

Status Engine::announceDnsLocked() {
  auto device = platform_.deviceIndex();
  if (!device) return device.error();
  return dns_.apply({*device, {net::kTunnelDnsAddress}});
}

asio::awaitable<Status> Engine::connect(std::string outbound, bool killSwitch) {
  auto lock = co_await mu.lock();
  if (instance && killSwitch == kill) {
    if (Status swapped = hotSwapLocked(outbound); !swapped) co_return swapped;
  } else {
    Status started = co_await coldStartLocked(outbound, killSwitch);
    if (!started) co_return started;
  }

  ++generation;
  if (healthCancel) healthCancel->cancel();
  healthCancel = core::CancelScope::make();
  selected = std::move(outbound);
  kill = killSwitch;
  directFallback = false;
  failed = 0;
  state = "connecting";
  networkReason.clear();
  asio::co_spawn(co_await asio::this_coro::executor, watchHealth(healthCancel, instance, generation),
                 asio::detached);
  co_return okStatus();
}

asio::awaitable<void> Engine::stopLocked() {
  ++generation;
  if (healthCancel) {
    healthCancel->cancel();
    healthCancel = nullptr;
  }
  if (instance) {
    co_await instance->close();
    // A failure stays with the kept state: the next start or tunnel end tries again.
    (void)dns_.restore();
  }
  instance = nullptr;
  proxy = nullptr;
  probe = nullptr;
  fallback = nullptr;
  selected.clear();
  directFallback = false;
  failed = 0;
  state = "disconnected";
}

asio::awaitable<Status> Engine::disconnect() {
  auto lock = co_await mu.lock();
  co_await stopLocked();
  co_return okStatus();
}

}  // namespace quillon::tunnel
