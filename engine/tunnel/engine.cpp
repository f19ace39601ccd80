#include "tunnel/engine.h"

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
  co_return statusObject(state, networkReason, hasInstance && healthWatching);
}

asio::awaitable<Status> Engine::connect(std::string outbound, bool killSwitch) {
  auto lock = co_await mu.lock();
  // The tunnel itself arrives with the proxy core; until then a connect fails and leaves
  // the record exactly as it was.
  co_return Error("proxy core not available");
}

void Engine::stopLocked() {
  ++generation;
  healthWatching = false;
  hasInstance = false;
  selected.clear();
  directFallback = false;
  failed = 0;
  state = "disconnected";
}

asio::awaitable<Status> Engine::disconnect() {
  auto lock = co_await mu.lock();
  stopLocked();
  co_return okStatus();
}

}  // namespace quillon::tunnel
