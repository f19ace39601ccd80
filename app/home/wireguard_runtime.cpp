/*
 * Controls the WireGuard tunnel together with the service slot it holds: stopping, giving way to a
 * proxy tunnel, restoring after a restart and regular upkeep. The state is static and shared by
 * all callers, so stops, proxy connects and account upkeep run through transition(). A generation
 * counter, raised by each stop, proxy connect and restore, lets a waiting connect notice that it
 * was overtaken. Claims and bindings record which slot is ours; a stop turns them into queued
 * releases that are carried out in the background. restore() brings back the stored origin on
 * which later stops and upkeep depend.
 */
#include "app/home/wireguard_runtime.h"

#include "app/errors/errors.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

// A function-local static is built on first use, which avoids depending on the initialisation
// order of other files. Empty means that calls go to NativeVpn.
WireGuardRuntime::Invoke& engine() {
  static WireGuardRuntime::Invoke invoke;
  return invoke;
}

// Filled on first need by _store() unless useStorage() came earlier.
std::shared_ptr<SecureStorage>& storage() {
  static std::shared_ptr<SecureStorage> s;
  return s;
}

// Empty means the system time; maintain() is its reader here.
std::function<DateTime()>& clock() {
  static std::function<DateTime()> now;
  return now;
}

ApiError cancelled() { return ApiError(QStringLiteral("Подключение отменено."), 0); }

}  // namespace

Listeners& WireGuardRuntime::busyListeners() {
  static Listeners listeners;
  return listeners;
}

void WireGuardRuntime::useEngine(Invoke invoke) { engine() = std::move(invoke); }
void WireGuardRuntime::useStorage(std::shared_ptr<SecureStorage> s) { storage() = std::move(s); }
void WireGuardRuntime::useClock(std::function<DateTime()> now) { clock() = std::move(now); }

// Returns the shared state to its starting values and drops the replaced engine, storage and
// clock. It neither stops a tunnel nor deletes stored records, and it does not wait for work under
// way.
void WireGuardRuntime::reset() {
  _running = 0;
  _generation = 0;
  _accountOrigin = false;
  _originStored = false;
  _activeId.reset();
  _tail.reset();
  _api = nullptr;
  _retryAfter = DateTime{};
  _claimError.reset();
  _releasePending = false;
  _claim.reset();
  _binding.reset();
  _releaseWork.reset();
  _claimWork.reset();
  _saveTail.reset();
  engine() = nullptr;
  storage() = nullptr;
  clock() = nullptr;
  busyListeners().clear();
}

async::Future<Json> WireGuardRuntime::_invoke(QString method, std::optional<Json> arguments) {
  if (engine()) return engine()(std::move(method), std::move(arguments));
  return NativeVpn::invoke(std::move(method), std::move(arguments));
}

std::shared_ptr<SecureStorage> WireGuardRuntime::_store() {
  if (!storage()) storage() = platformStorage();
  return storage();
}

// Stops the engine first and clears the bookkeeping after. If the engine call throws, claim,
// origin and active id survive, so the next stop still knows that a tunnel may be ours.
async::Future<void> WireGuardRuntime::_stop(ClientApi* api) {
  // Without a client of its own the call uses the one last handed to stop() or maintain().
  ClientApi* const client = api ? api : _api;
  // Without a tunnel of ours (none connected since the last stop, no origin left by an
  // earlier run) a refused stop cannot leave one running: an engine without the WireGuard
  // backend refuses every WireGuard method, and must not block proxy connects for that.
  const bool ours = _activeId.has_value() || _originStored || _accountOrigin || _claim;
  try {
    const async::Future<Json> stopped = _invoke(QStringLiteral("wireguardDisconnect"));
    co_await stopped;
  } catch (const EngineCallError&) {
    if (ours) throw;
  }
  if (!_claim) {
    const async::Future<void> queued = _queueRelease(client);
    co_await queued;
  } else {
    // A claim that may have reached the service is released like a held slot; which slot is
    // ours is asked of the service, since its answer never arrived.
    if (_claim->value("sent", false) == true && !_binding) {
      _binding = std::make_shared<Json>(Json{{"owner", (*_claim)["owner"]},
                                             {"account", _claim->value("account", Json())},
                                             {"installation", _claim->value("installation", Json())},
                                             {"discover", true},
                                             {"discover_slot", (*_claim)["slot"]}});
    }
    // A claim that was never sent and has no binding holds nothing at the service, so it is
    // dropped without a release.
    if (_binding) {
      const async::Future<void> queued = _queueRelease(client);
      co_await queued;
    }
    // Cleared only once the release is queued; a failure before that keeps the claim for another
    // try.
    _claim.reset();
    const async::Future<void> dropped = _saveClaim();
    co_await dropped;
  }
  _accountOrigin = false;
  _activeId.reset();
  // The flag falls after the removal succeeds. If removal throws, the next stop still treats the
  // tunnel as ours and tries again.
  if (_originStored) {
    const async::Future<void> removed = _store()->remove(QString::fromLatin1(kWireGuardOriginKey));
    co_await removed;
    _originStored = false;
  }
  // Not awaited, so a slow service does not hold up the end of the stop.
  _releaseInBackground();
}

// Checks the generation twice, since time passes both in the queue and during the stop. With g at
// 4, a stop() that raises the counter to 5 makes this throw instead of connecting against the
// newer wish.
async::Future<void> WireGuardRuntime::_connectProxy(int g, std::function<async::Future<void>()> action) {
  if (_generation != g) throw cancelled();
  const async::Future<void> stopped = _stop();
  co_await stopped;
  if (_generation != g) throw cancelled();
  const async::Future<void> connected = action();
  co_await connected;
}

async::Future<void> WireGuardRuntime::connectProxyTunnel(std::function<async::Future<void>()> action) {
  // Raised at the call, not when its turn comes, so connects already queued are outdated at once.
  const int g = ++_generation;
  return transition([g, action = std::move(action)] { return _connectProxy(g, action); });
}

async::Future<void> WireGuardRuntime::stop(ClientApi* api) {
  ++_generation;
  // Kept for later releases; a call without a client leaves the earlier one in place.
  if (api) _api = api;
  return transition([api] { return _stop(api); });
}

async::Future<Json> WireGuardRuntime::status() {
  const async::Future<Json> read = _invoke(QStringLiteral("wireguardStatus"));
  const Json answer = co_await read;
  // An answer that is not an object reads as disconnected, so callers can rely on an object with a
  // state.
  if (!answer.is_object()) co_return Json{{"state", "disconnected"}};
  co_return answer;
}

// Rebuilds the state from storage after a restart. Raising the generation makes proxy connects
// queued earlier give up, and the cleared retry time lets the next maintain() run at once.
async::Future<void> WireGuardRuntime::restore() {
  // A pending save finishes first, whether it succeeds or not, so that the records are not read
  // while being written.
  if (_saveTail) {
    const async::Future<void> saved = async::settled(*_saveTail);
    co_await saved;
  }
  const async::Future<std::optional<QString>> read = _store()->read(QString::fromLatin1(kWireGuardOriginKey));
  const std::optional<QString> origin = co_await read;
  // Set before the text is parsed: even an unreadable record makes the next stop count the tunnel
  // as ours and remove the entry.
  _originStored = origin.has_value();
  _accountOrigin = false;
  _activeId.reset();
  _api = nullptr;
  _releaseWork.reset();
  _claimWork.reset();
  ++_generation;
  _retryAfter = DateTime{};
  _setClaimError(std::nullopt);
  if (origin && !origin->startsWith(u'{')) {
    // The older form: the whole text is the origin, without a profile key.
    _accountOrigin = *origin == u"account";
  } else if (origin) {
    const std::optional<Json> record = parseJson(origin->toStdString());
    if (!record || !record->is_object()) throw FormatError(QStringLiteral("Некорректная запись WireGuard."));
    _accountOrigin = textMember(*record, "origin") == QStringLiteral("account");
    _activeId = textMember(*record, "id");
  }
  const async::Future<void> records = _restoreRecords();
  co_await records;
}

// Keeps an account tunnel's bookkeeping in step with the engine: a tunnel that has ended gets the
// full stop, a live one a fresh token.
async::Future<void> WireGuardRuntime::_maintain(ClientApi* api) {
  if (!_accountOrigin) co_return;
  const async::Future<Json> read = _invoke(QStringLiteral("wireguardBindingStatus"));
  const Json answer = co_await read;
  bool stopped = answer.is_object() && answer.value("stopped", false) == true;
  // With a claim still open, the tunnel state itself is consulted as a second sign of the end.
  if (!stopped && _claim) {
    const async::Future<Json> state = status();
    const Json current = co_await state;
    stopped = textMember(current, "state") == QStringLiteral("disconnected");
  }
  if (stopped) {
    // Calls _stop() directly because this already runs inside transition(); stop() would enter it
    // again and raise the generation.
    const async::Future<void> done = _stop(api);
    co_await done;
    co_return;
  }
  // The engine releases the slot itself when the tunnel stops; its copy of the access token
  // must stay fresh for that.
  const Session session = api ? api->session() : nullptr;
  if (!session || !_binding) co_return;
  const Json releases = _binding->value("releases", Json::array());
  // The binding must belong to the device now signed in, or the token of one device would be
  // attached to the slot of another.
  if (_binding->value("owner", Json()) != session->value("device_id", Json()) || !releases.is_array() || releases.empty())
    co_return;
  // A copy, so the new token goes to the engine without changing the binding held here.
  Json map = releases[0];
  map["token"] = session->value("access_token", Json());
  map["owner"] = session->value("device_id", Json());
  const async::Future<void> told = _nativeBinding(map);
  co_await told;
}

// Waits for the upkeep without letting its failure stop the releases and claims, then reports that
// failure at the end.
async::Future<void> WireGuardRuntime::_maintainAll(ClientApi*, async::Future<void> kept) {
  const async::Future<void> settled = async::settled(kept);
  co_await settled;
  const async::Future<void> released = _releaseInBackground();
  co_await released;
  _claimInBackground();
  if (kept.failed()) std::rethrow_exception(kept.error());
}

// Meant for frequent calls: it does nothing during other work or within 15 seconds of the last
// run. Without an account tunnel the upkeep is skipped, but outstanding releases and claims are
// still attended to.
async::Future<void> WireGuardRuntime::maintain(ClientApi* api) {
  _api = api;
  if (busy()) return async::ready();
  const DateTime now = clock() ? clock()() : DateTime::now();
  if (now < _retryAfter) return async::ready();
  // In microseconds: a run at second 100 blocks further ones until 115. Set before the work
  // starts, so a failed run waits as long as a successful one.
  _retryAfter = DateTime{now.micros + 15'000'000};
  const async::Future<void> kept = _accountOrigin ? transition([api] { return _maintain(api); }) : async::ready();
  return _maintainAll(api, kept);
}

}  // namespace quillon
