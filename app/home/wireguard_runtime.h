#pragma once
// The one coordinator of VPN transitions on the app's side: every WireGuard transition and
// every proxy-tunnel connect runs in one serial chain, and a generation number lets work
// that was overtaken by a newer transition give up. Process-wide, as the engine is.
//
// An account profile is a slot on the service that one device at a time may hold: its tunnel
// comes up first and the slot is claimed in the background; every stop queues the release of
// what this device holds, and a background task carries the releases out until they succeed,
// also after a restart. The slot logic lives in app/wireguard/.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "app/async/future.h"
#include "app/async/write_chain.h"
#include "app/api/client_api.h"
#include "app/model/date_time.h"
#include "app/model/json.h"
#include "app/storage/secure_storage.h"
#include "app/timing/listeners.h"

namespace quillon {

class WireGuardConfig;

inline constexpr char kWireGuardOriginKey[] = "wireguard-origin-v1";
inline constexpr char kWireGuardClaimKey[] = "wireguard-pending-claim-v1";
inline constexpr char kWireGuardBindingKey[] = "wireguard-bindings-v2";

class WireGuardRuntime {
 public:
  using Invoke = std::function<async::Future<Json>(QString method, std::optional<Json> arguments)>;

  // True while at least one transition is queued or running; listeners hear every change of
  // busy, claimError and releasePending.
  static bool busy() { return _running != 0; }
  static const std::optional<QString>& claimError() { return _claimError; }
  static bool releasePending() { return _releasePending; }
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
  // Connects a profile; expected is the generation read before the configuration was fetched,
  // so that a stop or release since then cancels this connect. key: "account:" + slot or
  // "local:" + the configuration's id.
  static async::Future<void> connect(const WireGuardConfig& config, bool account, ClientApi* api, int expected,
                                     QString key, bool killSwitch);
  static async::Future<void> stop(ClientApi* api = nullptr);
  // Releases one slot of the account (the user's "release" of a configuration).
  static async::Future<void> release(ClientApi* api, QString slot, QString version);
  // Fails unless every slot this device held is released within a second (logout, deletion).
  static async::Future<void> ensureReleased(ClientApi* api);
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
  using Record = std::shared_ptr<Json>;

  static async::Future<void> _stop(ClientApi* api = nullptr);
  static async::Future<void> _connectProxy(int g, std::function<async::Future<void>()> action);
  static async::Future<void> _connect(QString configuration, bool account, ClientApi* api, int g, QString key,
                                      bool killSwitch);
  static async::Future<void> _connectSteps(QString configuration, bool account, ClientApi* api, int g, QString key,
                                           bool killSwitch);
  static async::Future<void> _proxyDisconnected();
  static async::Future<void> _maintain(ClientApi* api);
  static async::Future<void> _maintainAll(ClientApi* api, async::Future<void> kept);
  static async::Future<void> _release(ClientApi* api, QString slot, QString version, int g);
  static async::Future<void> _ensureReleased(ClientApi* api);
  static async::Future<void> _restoreRecords();
  static async::Future<void> _queueRelease(ClientApi* api);
  static async::Future<void> _saveBinding();
  static async::Future<void> _writeBinding(std::optional<QString> text);
  static async::Future<void> _saveClaim();
  static async::Future<void> _nativeBinding(std::optional<Json> map);
  static async::Future<void> _releaseInBackground();
  static async::Future<void> _drain(ClientApi* api);
  static async::Future<void> _drainQuietly(ClientApi* api);
  static async::Future<bool> _releaseOne(ClientApi* api, QString slot, QString version);
  static void _claimInBackground();
  static async::Future<void> _sendClaim(Record claim, ClientApi* api, Session session);
  static async::Future<void> _sendClaimQuietly(Record claim, ClientApi* api, Session session);
  static async::Future<void> _markSent(Record claim, ClientApi* api, Session session, int g, Json listing);
  static async::Future<void> _bound(Record claim, ClientApi* api, Session session, int g, QString version);
  static async::Future<void> _refused(Record claim, ClientApi* api, Session session, int g, QString message);
  static bool _claimCurrent(const Record& claim, ClientApi* api, const Session& session, int g);
  static bool _bindingPending() { return _binding && _binding->value("pending", false) == true; }
  static void _setClaimError(std::optional<QString> text);
  static void _setReleasePending(bool pending);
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
  static inline std::optional<QString> _claimError;
  static inline bool _releasePending = false;
  static inline Record _claim;
  static inline Record _binding;
  static inline std::optional<async::Future<void>> _releaseWork;
  static inline std::optional<async::Future<void>> _claimWork;
  static inline std::optional<async::Future<void>> _saveTail;
};

}  // namespace quillon
