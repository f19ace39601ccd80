#pragma once
// The one coordinator of VPN transitions on the app's side: every WireGuard transition and
// every proxy-tunnel connect runs in one serial chain, and a generation number lets work
// that was overtaken by a newer transition give up. Process-wide, as the engine is.
//
// The slot claims and releases of account profiles build on this chain; what is here is
// what the proxy tunnel needs: the chain, the generation, the stop of a running WireGuard
// tunnel before a proxy connect, the WireGuard status, and the restored origin record.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "app/async/future.h"
#include "app/async/write_chain.h"
#include "app/model/date_time.h"
#include "app/model/json.h"
#include "app/storage/secure_storage.h"
#include "app/timing/listeners.h"

namespace quillon {

class ClientApi;

inline constexpr char kWireGuardOriginKey[] = "wireguard-origin-v1";

class WireGuardRuntime {
 public:
  using Invoke = std::function<async::Future<Json>(QString method, std::optional<Json> arguments)>;

  // True while at least one transition is queued or running; listeners hear every change.
  static bool busy() { return _running != 0; }
  static Listeners& busyListeners();
  static int generation() { return _generation; }
  static bool accountOrigin() { return _accountOrigin; }
  static const std::optional<QString>& activeId() { return _activeId; }

  // Runs action after every earlier transition has completed, successful or not; the
  // caller receives this action's own outcome.
  template <typename Action>
  static auto transition(Action action) -> std::invoke_result_t<Action> {
    using Result = std::invoke_result_t<Action>;
    ++_running;
    if (_running == 1) busyListeners().notify();
    Result mine = async::runAfter(_tail ? *_tail : async::ready(), std::move(action));
    const async::Future<void> tail = async::settled(mine);
    _tail = tail;
    tail.then([tail](const async::Future<void>&) {
      if (_tail && _tail->sameAs(tail)) _tail.reset();
      --_running;
      if (_running == 0) busyListeners().notify();
    });
    return mine;
  }

  // A proxy-tunnel connect: the WireGuard tunnel goes down first; a newer transition
  // started meanwhile cancels it ("Подключение отменено.").
  static async::Future<void> connectProxyTunnel(std::function<async::Future<void>()> action);
  static async::Future<void> stop(ClientApi* api = nullptr);
  // The WireGuard tunnel's status map; none from the engine counts as "disconnected".
  static async::Future<Json> status();
  // Reads the origin record left by an earlier run; a record that cannot be read fails.
  static async::Future<void> restore();
  // Keeps an account tunnel's slot in step; does nothing without an account origin.
  static async::Future<void> maintain(ClientApi* api);
  static void useApi(ClientApi* api) { _api = api; }

  // The engine requests and the storage the runtime uses (tests, or a launcher of another
  // kind); defaults: the app's engine client and the platform storage.
  static void useEngine(Invoke invoke);
  static void useStorage(std::shared_ptr<SecureStorage> storage);
  static void useClock(std::function<DateTime()> now);
  // Back to the state of a fresh process (tests).
  static void reset();

 private:
  static async::Future<void> _stop();
  static async::Future<void> _connectProxy(int g, std::function<async::Future<void>()> action);
  static async::Future<void> _maintain(ClientApi* api);
  static async::Future<Json> _invoke(QString method, std::optional<Json> arguments = std::nullopt);
  static std::shared_ptr<SecureStorage> _store();

  static inline int _running = 0;
  static inline int _generation = 0;
  static inline bool _accountOrigin = false;
  static inline bool _originStored = false;
  static inline std::optional<QString> _activeId;
  static inline std::optional<async::Future<void>> _tail;
  static inline ClientApi* _api = nullptr;
  static inline DateTime _retryAfter{};
};

}  // namespace quillon
