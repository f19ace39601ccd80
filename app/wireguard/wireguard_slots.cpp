// The account slots of WireGuardRuntime: the claim after an account tunnel came up, the
// release of everything this device holds after a stop, and the records that carry both
// across failures and restarts. Background tasks run outside the serial chain and re-check,
// after every wait, that the generation, the record they work on and the session are still
// the current ones.

#include <QStringList>
#include <chrono>

#include "app/api/client_api.h"
#include "app/async/timeout.h"
#include "app/errors/errors.h"
#include "app/home/wireguard_runtime.h"
#include "app/wireguard/wireguard_config.h"

namespace quillon {
namespace {

ApiError cancelled() { return ApiError(QStringLiteral("Подключение отменено."), 0); }
ApiError signedOut() { return ApiError(QStringLiteral("Войдите в аккаунт."), 401); }
// Shared by _drain, _release and _ensureReleased. Callers can tell this case by the code
// "wireguard_release_pending", since the status 0 is also used by other errors here.
ApiError releasePendingError() {
  return ApiError(QStringLiteral("WireGuard отключён, освобождение слота ожидается"), 0,
                  QStringLiteral("wireguard_release_pending"));
}

// An id or version as text: the service sends ids as numbers and versions as texts.
std::optional<QString> idText(const Json& value) {
  // The text "7" and the number 7 both come out as "7", so ids compare equal whichever form the
  // service or a stored record uses. Null, fractions and objects give nullopt.
  if (value.is_string()) return fromUtf8(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<long long>());
  return std::nullopt;
}

// An absent text is stored as JSON null, so the member stays in the record and idText reads it
// back as nullopt.
Json textOrNull(const std::optional<QString>& text) { return text ? Json(toUtf8(*text)) : Json(); }

std::optional<QString> deviceOf(const Session& session) {
  return session ? textMember(*session, "device_id") : std::nullopt;
}

// The answers to a claim on which _sendClaim takes the tunnel down through _refused. With other
// errors the tunnel stays up and the claim stays stored for a later attempt.
const QStringList& refusalsThatStop() {
  static const QStringList codes{"wireguard_device_busy", "wireguard_other_slot_owned", "wireguard_access_required",
                                 "profile_not_found", "wireguard_installation_required"};
  return codes;
}

}  // namespace

// Notifies only on a real change, so setting the same text twice stays silent.
void WireGuardRuntime::_setClaimError(std::optional<QString> text) {
  if (_claimError == text) return;
  _claimError = std::move(text);
  busyListeners().notify();
}

// Follows _bindingPending(), but is set only after a binding write or a restore, so listeners hear
// of a change once the store has it.
void WireGuardRuntime::_setReleasePending(bool pending) {
  if (_releasePending == pending) return;
  _releasePending = pending;
  busyListeners().notify();
}

// expected is the generation the caller last saw. With _generation at 4, a call with 4 gets g = 5,
// and a second call still holding 4 fails at once. Raising the number also makes older steps fail
// at their next generation check.
async::Future<void> WireGuardRuntime::connect(const WireGuardConfig& config, bool account, ClientApi* api, int expected,
                                              QString key, bool killSwitch) {
  if (expected != _generation) return async::failure<void>(cancelled());
  const int g = ++_generation;
  QString text = config.configuration();
  // The lambda holds copies, the configuration text among them, because the transition may run
  // after the caller's config is gone.
  async::Future<void> done = transition([=] { return _connect(text, account, api, g, key, killSwitch); });
  // After the chain has let go of this transition, so that the claim sees it not busy.
  done.then([](const async::Future<void>& f) {
    if (!f.failed()) async::post([] { _claimInBackground(); });
  });
  return done;
}

// Asks for a disconnect once, then polls until the engine reports "disconnected". The 120 pauses
// of 100 ms add up to 12 seconds, not counting the status calls, before it gives up with an error.
async::Future<void> WireGuardRuntime::_proxyDisconnected() {
  const async::Future<Json> read = _invoke(QStringLiteral("status"));
  Json state = co_await read;
  if (textMember(state, "state") == QStringLiteral("disconnected")) co_return;
  const async::Future<Json> asked = _invoke(QStringLiteral("disconnect"));
  co_await asked;
  for (int polls = 0; polls < 120; ++polls) {
    const async::Future<Json> again = _invoke(QStringLiteral("status"));
    state = co_await again;
    if (textMember(state, "state") == QStringLiteral("disconnected")) co_return;
    const async::Future<void> pause = async::delay(std::chrono::milliseconds(100));
    co_await pause;
  }
  throw ApiError(QStringLiteral("Предыдущее подключение ещё отключается."), 0);
}

// Runs inside a transition: checks the arguments, takes down the proxy and any earlier tunnel,
// then runs _connectSteps. An account tunnel needs a client, a session and a key such as
// "account:42". These are checked first, so a bad call does not disturb a running connection.
async::Future<void> WireGuardRuntime::_connect(QString configuration, bool account, ClientApi* api, int g, QString key,
                                               bool killSwitch) {
  if (_generation != g) throw cancelled();
  if (account) {
    if (!api || !key.startsWith(QStringLiteral("account:")))
      throw ApiError(QStringLiteral("Не удалось проверить занятость конфига. Повторите подключение."), 0);
    if (!api->session()) throw signedOut();
  }
  const async::Future<void> proxyDown = _proxyDisconnected();
  co_await proxyDown;
  // A local tunnel may come without a client. The earlier one is then kept, since background
  // release and claim work still use it.
  if (api) _api = api;
  const async::Future<void> stopped = _stop(api);
  co_await stopped;
  // The generation may have moved during the two waits above, so it is checked again before
  // anything is written.
  if (_generation != g) throw cancelled();
  // The exception is kept and handled after the handler ends, because C++ does not allow co_await
  // inside a catch block.
  std::exception_ptr failure;
  try {
    const async::Future<void> steps = _connectSteps(configuration, account, api, g, key, killSwitch);
    co_await steps;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Whatever was written (the claim, the origin) or started goes down again.
  try {
    // An error from this stop is swallowed so that the caller gets the first failure, which is the
    // one that explains why the connection did not come up.
    const async::Future<void> undone = _stop(api);
    co_await undone;
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

// The order matters: the claim record, then the origin, then the engine. Both records are in the
// store before the tunnel starts, so a restart at any point still finds what this device may hold.
// A throw from any step leads _connect to stop again.
async::Future<void> WireGuardRuntime::_connectSteps(QString configuration, bool account, ClientApi* api, int g,
                                                    QString key, bool killSwitch) {
  if (account) {
    // The key "account:42" gives the slot "42". The owner is the device id of the present session,
    // which _claimInBackground later compares before it sends anything.
    _claim = std::make_shared<Json>(Json{{"owner", textOrNull(deviceOf(api->session()))},
                                         {"slot", toUtf8(key.mid(int(std::strlen("account:"))))}});
    _setClaimError(std::nullopt);
    const async::Future<void> saved = _saveClaim();
    co_await saved;
  }
  if (_generation != g) throw cancelled();
  const Json origin = {{"origin", account ? "account" : "local"}, {"id", toUtf8(key)}};
  const async::Future<void> written =
      _store()->write(QString::fromLatin1(kWireGuardOriginKey), fromUtf8(origin.dump()));
  co_await written;
  // These three change only after the origin write has succeeded, so memory does not run ahead of
  // the store.
  _originStored = true;
  _accountOrigin = account;
  _activeId = key;
  // Last chance to give up before the engine is started; the records written above are left to the
  // stop in _connect.
  if (_generation != g) throw cancelled();
  const async::Future<Json> connected = _invoke(
      QStringLiteral("wireguardConnect"), Json{{"configuration", toUtf8(configuration)}, {"killSwitch", killSwitch}});
  co_await connected;
}

// Marks the binding for release and saves it; sending is left to _drain. Without a binding, an
// account tunnel gets a record with "discover", which makes _drain ask the service which slots are
// ours. With neither a binding nor a signed-in account tunnel there is nothing to queue.
async::Future<void> WireGuardRuntime::_queueRelease(ClientApi* api) {
  if (!_binding && api && api->session() && _accountOrigin)
    _binding = std::make_shared<Json>(Json{{"owner", textOrNull(deviceOf(api->session()))}, {"discover", true}});
  if (!_binding) co_return;
  (*_binding)["pending"] = true;
  const async::Future<void> saved = _saveBinding();
  co_await saved;
}

// Not a coroutine on purpose of order: the text is taken at the call, so later edits of the record
// do not alter a write already queued. Each write starts after the one in _saveTail, so the store
// ends with the newest state. A null _binding removes the entry.
async::Future<void> WireGuardRuntime::_saveBinding() {
  std::optional<QString> text;
  if (_binding) text = fromUtf8(_binding->dump());
  const async::Future<void> previous = _saveTail ? async::settled(*_saveTail) : async::ready();
  async::Future<void> write = async::runAfter(previous, [text] { return _writeBinding(text); });
  _saveTail = write;
  return write;
}

async::Future<void> WireGuardRuntime::_writeBinding(std::optional<QString> text) {
  const QString key = QString::fromLatin1(kWireGuardBindingKey);
  const async::Future<void> written = text ? _store()->write(key, *text) : _store()->remove(key);
  co_await written;
  // Read from the current record, not from the text just written, so with several writes queued
  // the flag already follows the newest record. A failed write leaves the flag as it was.
  _setReleasePending(_bindingPending());
}

// Has no queue like the one in _saveBinding. _connectSteps, _markSent and _bound call it from
// within a transition, which keeps their writes in order.
async::Future<void> WireGuardRuntime::_saveClaim() {
  const QString key = QString::fromLatin1(kWireGuardClaimKey);
  const async::Future<void> written = _claim ? _store()->write(key, fromUtf8(_claim->dump())) : _store()->remove(key);
  co_await written;
}

// Hands the engine the binding it should know, or {"clear": true} when there is no map. _bound
// sets it and _drain clears it.
async::Future<void> WireGuardRuntime::_nativeBinding(std::optional<Json> map) {
  const async::Future<Json> told = _invoke(QStringLiteral("wireguardBinding"), map ? *map : Json{{"clear", true}});
  co_await told;
}

// Loads both records after a start. A missing entry gives a null record, while text that is not a
// JSON object throws. The binding is read first, so a malformed one leaves _claim untouched.
async::Future<void> WireGuardRuntime::_restoreRecords() {
  const auto readRecord = [](const char* key) -> async::Future<Record> {
    const async::Future<std::optional<QString>> read = _store()->read(QString::fromLatin1(key));
    const std::optional<QString> text = co_await read;
    if (!text) co_return nullptr;
    std::optional<Json> record = parseJson(text->toStdString());
    if (!record || !record->is_object()) throw FormatError(QStringLiteral("Некорректная запись WireGuard."));
    co_return std::make_shared<Json>(std::move(*record));
  };
  const async::Future<Record> binding = readRecord(kWireGuardBindingKey);
  _binding = co_await binding;
  const async::Future<Record> claim = readRecord(kWireGuardClaimKey);
  _claim = co_await claim;
  _setReleasePending(_bindingPending());
}

// Starts one drain at a time and hands later callers the running one. While a claim is under way
// it returns a ready future, and the claim's callback calls it again. A finished future therefore
// does not prove that the slots are free: callers must look at _bindingPending().
async::Future<void> WireGuardRuntime::_releaseInBackground() {
  if (!_bindingPending() || _claimWork) return async::ready();
  if (_releaseWork) return *_releaseWork;
  const async::Future<void> work = _drainQuietly(_api);
  _releaseWork = work;
  work.then([work](const async::Future<void>&) {
    // Clears the field only if it still holds this very work, so a late callback cannot drop a
    // newer drain.
    if (!_releaseWork || !_releaseWork->sameAs(work)) return;
    _releaseWork.reset();
    // A claim is held back while a release is pending, so it gets its turn here.
    if (!_bindingPending()) _claimInBackground();
  });
  // If the callback has already reset the field, the local copy is returned instead.
  return _releaseWork ? *_releaseWork : work;
}

async::Future<void> WireGuardRuntime::_drainQuietly(ClientApi* api) {
  try {
    const async::Future<void> drained = _drain(api);
    co_await drained;
  } catch (...) {
    // Kept for the next maintain or stop.
  }
}

// True means the entry can be struck off: the service reports "free", or the binding has changed
// since. False means it answered with another state. Other errors go up to _drain, and the entry
// stays in the record.
async::Future<bool> WireGuardRuntime::_releaseOne(ClientApi* api, QString slot, QString version) {
  try {
    const async::Future<Json> answer = api->request(QStringLiteral("/wireguard/") + slot + QStringLiteral("/release"),
                                                    QStringLiteral("POST"), Json{{"version", toUtf8(version)}}, true);
    const Json released = co_await answer;
    const Json ownership = released.value("ownership", Json::object());
    co_return ownership.is_object() && ownership.value("state", "") == "free";
  } catch (const ApiError& e) {
    // Another device bound the slot since: nothing of ours is left to release.
    if (e.error() == QStringLiteral("wireguard_binding_changed")) co_return true;
    throw;
  }
}

// Works through the record in stages: owner, discovery, releases, engine, removal. Each stage
// saves its result before the next, so a drain cut short by an error or restart resumes from the
// stored state. A throw leaves the record pending.
async::Future<void> WireGuardRuntime::_drain(ClientApi* api) {
  // Holding the shared pointer keeps the record alive across waits and lets check() notice by
  // identity when another record has taken its place.
  const Record map = _binding;
  if (!map || map->value("pending", false) != true) co_return;
  if (!api || !api->session()) throw releasePendingError();
  const Session session = api->session();
  // Must follow each wait before the record is used again, because the user may have signed out or
  // the binding may have been replaced meanwhile.
  const auto check = [&] {
    if (_binding != map || !api->isCurrentDeviceSession(session)) throw releasePendingError();
  };
  const std::optional<QString> device = deviceOf(session);
  if (textMember(*map, "owner") != device) {
    // Signed in again: the slots are taken over only for this installation and the same account.
    const std::optional<QString> account = idText(map->value("account", Json()));
    // A record made by _queueRelease has no account until discovery has run, so it cannot pass to
    // another device id and stays pending.
    if (!account) throw releasePendingError();
    const async::Future<QString> installation = api->installationId();
    const QString mine = co_await installation;
    check();
    if (textMember(*map, "installation") != mine) throw releasePendingError();
    const async::Future<Json> me = api->request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true);
    const Json who = co_await me;
    check();
    // Compared through idText, so a numeric id from the service matches the text kept in the
    // record.
    if (idText(who.value("id", Json())) != account) throw releasePendingError();
    (*map)["owner"] = textOrNull(device);
    // The new owner is stored before any slot is released, so a restart does not have to repeat
    // the takeover.
    const async::Future<void> saved = _saveBinding();
    co_await saved;
    check();
  }
  if (map->value("discover", false) == true) {
    const async::Future<Json> listed = api->request(QStringLiteral("/wireguard"), QStringLiteral("GET"), std::nullopt, true);
    const Json listing = co_await listed;
    check();
    const async::Future<QString> installation = api->installationId();
    const QString mine = co_await installation;
    check();
    (*map)["account"] = textOrNull(idText(listing.value("account_id", Json())));
    (*map)["installation"] = toUtf8(mine);
    Json releases = map->value("releases", Json::array());
    if (!releases.is_array()) releases = Json::array();
    // Limits discovery to one slot when set: with "7" here, a profile with id 8 is skipped even if
    // its state is "mine". When absent, all slots held by us are collected.
    const std::optional<QString> only = textMember(*map, "discover_slot");
    const Json profiles = listing.value("profiles", Json::array());
    for (const Json& profile : profiles.is_array() ? profiles : Json::array()) {
      if (!profile.is_object()) continue;
      const Json ownership = profile.value("ownership", Json::object());
      const std::optional<QString> id = idText(profile.value("id", Json()));
      if (!id || !ownership.is_object() || ownership.value("state", "") != "mine") continue;
      const std::optional<QString> version = idText(ownership.value("version", Json()));
      // The release request must name a version, so a slot without one is not listed.
      if (!version || (only && *only != *id)) continue;
      releases.push_back({{"slot", toUtf8(*id)}, {"version", toUtf8(*version)}});
    }
    (*map)["releases"] = releases;
    (*map)["discover"] = false;
    // The list and the cleared "discover" flag go to the store together, so a restart continues
    // with the list instead of asking again.
    const async::Future<void> saved = _saveBinding();
    co_await saved;
    check();
  }
  // Releases the first entry, strikes it off, saves and starts over. From [7/v1, 8/v2], freeing
  // the first leaves [8/v2], so after a restart only slot 8 is sent. The loop ends on an empty
  // list or one that is not an array.
  while (true) {
    const Json releases = map->value("releases", Json::array());
    if (!releases.is_array() || releases.empty()) break;
    const QString slot = idText(releases[0].value("slot", Json())).value_or(QString());
    const QString version = idText(releases[0].value("version", Json())).value_or(QString());
    const async::Future<bool> sent = _releaseOne(api, slot, version);
    const bool released = co_await sent;
    check();
    if (!released) throw releasePendingError();
    Json left = Json::array();
    // Every entry with the same slot and version goes at once, so a pair that discovery added
    // twice is sent only once.
    for (const Json& entry : releases)
      if (idText(entry.value("slot", Json())) != slot || idText(entry.value("version", Json())) != version)
        left.push_back(entry);
    (*map)["releases"] = left;
    const async::Future<void> saved = _saveBinding();
    co_await saved;
    check();
  }
  // The engine forgets the binding before the record is removed. If this call fails, the record
  // remains with an empty list, and the next drain comes straight back to this step.
  const async::Future<void> cleared = _nativeBinding(std::nullopt);
  co_await cleared;
  check();
  // The same record may have gained work during the wait for the engine. It is then drained again
  // instead of being dropped with entries in it.
  const Json releases = map->value("releases", Json::array());
  if ((releases.is_array() && !releases.empty()) || map->value("discover", false) == true) {
    const async::Future<void> again = _drain(api);
    co_await again;
    co_return;
  }
  // With _binding null, _saveBinding removes the stored entry, and the pending flag goes down
  // after that write.
  _binding.reset();
  const async::Future<void> dropped = _saveBinding();
  co_await dropped;
}

// Sends the stored claim if everything fits, otherwise does nothing. The claim must belong to this
// session's device and to the active tunnel, and no release, transition or other claim may be in
// progress. It is tried after a successful connect and after a finished release.
void WireGuardRuntime::_claimInBackground() {
  if (!_claim || !_api || !_api->session()) return;
  const Session session = _api->session();
  const std::optional<QString> slot = textMember(*_claim, "slot");
  if (!slot || textMember(*_claim, "owner") != deviceOf(session)) return;
  if (_activeId != QStringLiteral("account:") + *slot) return;
  if (_bindingPending() || busy() || _claimWork) return;
  const async::Future<void> work = _sendClaimQuietly(_claim, _api, session);
  _claimWork = work;
  work.then([work](const async::Future<void>&) {
    if (!_claimWork || !_claimWork->sameAs(work)) return;
    _claimWork.reset();
    // A release asked for during the claim was turned away by _releaseInBackground, so it is
    // started now.
    _releaseInBackground();
  });
}

// Compares the record by identity: a newer claim for the same slot does not count as this one. The
// claim passed in must not be null.
bool WireGuardRuntime::_claimCurrent(const Record& claim, ClientApi* api, const Session& session, int g) {
  const std::optional<QString> slot = textMember(*claim, "slot");
  return _generation == g && _claim == claim && api->isCurrentDeviceSession(session) && slot &&
         _activeId == QStringLiteral("account:") + *slot;
}

async::Future<void> WireGuardRuntime::_sendClaimQuietly(Record claim, ClientApi* api, Session session) {
  try {
    const async::Future<void> sent = _sendClaim(claim, api, session);
    co_await sent;
  } catch (...) {
    // The claim stays stored and is sent again by a later maintain.
  }
}

// Notes, before the claim request goes out, that the service may come to hold a claim for this
// device. The account and installation kept here are copied into the binding by _bound, and _drain
// needs them to take a release over after a new sign-in.
async::Future<void> WireGuardRuntime::_markSent(Record claim, ClientApi* api, Session session, int g, Json listing) {
  if (!_claimCurrent(claim, api, session, g)) co_return;
  const async::Future<QString> installation = api->installationId();
  const QString mine = co_await installation;
  (*claim)["account"] = textOrNull(idText(listing.value("account_id", Json())));
  (*claim)["installation"] = toUtf8(mine);
  // Waiting for the installation id may have let the session or the claim change, so "sent" is set
  // only after a second look.
  if (!_claimCurrent(claim, api, session, g)) co_return;
  (*claim)["sent"] = true;
  const async::Future<void> saved = _saveClaim();
  co_await saved;
}

// Turns an accepted claim into a binding. The binding is saved before the claim is removed, so a
// restart in between finds both records, not neither. It starts with "pending" false, as the slot
// is in use, and already lists the slot and version to release later.
async::Future<void> WireGuardRuntime::_bound(Record claim, ClientApi* api, Session session, int g, QString version) {
  if (!_claimCurrent(claim, api, session, g)) co_return;
  const Json slot = (*claim)["slot"];
  _binding = std::make_shared<Json>(Json{{"owner", (*claim)["owner"]},
                                         {"account", claim->value("account", Json())},
                                         {"installation", claim->value("installation", Json())},
                                         {"pending", false},
                                         {"releases", Json::array({{{"slot", slot}, {"version", toUtf8(version)}}})}});
  const async::Future<void> saved = _saveBinding();
  co_await saved;
  _claim.reset();
  const async::Future<void> dropped = _saveClaim();
  co_await dropped;
  const async::Future<void> told = _nativeBinding(Json{{"slot", slot},
                                                       {"version", toUtf8(version)},
                                                       {"token", session->value("access_token", Json())},
                                                       {"owner", session->value("device_id", Json())}});
  co_await told;
}

// Takes the tunnel down after the service turned the claim down. "sent" goes back to false before
// the stop, and the message is set after it. The text stays until _setClaimError runs again, as it
// does in the next account connect.
async::Future<void> WireGuardRuntime::_refused(Record claim, ClientApi* api, Session session, int g, QString message) {
  if (!_claimCurrent(claim, api, session, g)) co_return;
  (*claim)["sent"] = false;
  const async::Future<void> stopped = _stop(api);
  co_await stopped;
  _setClaimError(message);
}

// Runs the requests outside the serial chain, so a slow answer does not block a connect or stop,
// and makes the record changes inside transitions. The path is the listing, _markSent, the claim
// request, then _bound or _refused. The generation taken at the start ties all of them to one
// connection.
async::Future<void> WireGuardRuntime::_sendClaim(Record claim, ClientApi* api, Session session) {
  const int g = _generation;
  const QString slot = textMember(*claim, "slot").value_or(QString());
  const async::Future<Json> listed = api->request(QStringLiteral("/wireguard"), QStringLiteral("GET"), std::nullopt, true);
  const Json listing = co_await listed;
  const async::Future<void> marked = transition([=] { return _markSent(claim, api, session, g, listing); });
  co_await marked;
  // _markSent returns quietly when the claim is outdated, so the same test is needed here to keep
  // the request from going out.
  if (!_claimCurrent(claim, api, session, g)) co_return;
  std::exception_ptr refusal;
  Json answer;
  try {
    const async::Future<Json> claimed = api->request(QStringLiteral("/wireguard/") + slot + QStringLiteral("/claim"),
                                                     QStringLiteral("POST"), std::nullopt, true);
    answer = co_await claimed;
  } catch (const ApiError& e) {
    // Other errors, such as a lost network, end in _sendClaimQuietly, and the tunnel stays up.
    if (!e.error() || !refusalsThatStop().contains(*e.error())) throw;
    refusal = std::current_exception();
  }
  if (refusal) {
    if (!_claimCurrent(claim, api, session, g)) co_return;
    const QString message = userError(refusal);
    const async::Future<void> refused = transition([=] { return _refused(claim, api, session, g, message); });
    co_await refused;
    co_return;
  }
  // An answer without state "mine" and a text version binds nothing, and the claim remains stored.
  const Json ownership = answer.value("ownership", Json::object());
  if (!ownership.is_object() || ownership.value("state", "") != "mine" || !ownership.value("version", Json()).is_string())
    co_return;
  const QString version = fromUtf8(ownership["version"].get<std::string>());
  const async::Future<void> bound = transition([=] { return _bound(claim, api, session, g, version); });
  co_await bound;
}

// Queues one slot for release at the user's or caller's request. For slot "7", an active
// "account:8" is refused with 409, an active "account:7" is stopped first, and a local tunnel
// keeps running while the release is queued.
async::Future<void> WireGuardRuntime::_release(ClientApi* api, QString slot, QString version, int g) {
  if (_generation != g) throw cancelled();
  if (!api || !api->session()) throw signedOut();
  const QString key = QStringLiteral("account:") + slot;
  if (_accountOrigin && _activeId && *_activeId != key)
    throw ApiError(QStringLiteral("Отключите WireGuard перед очисткой старой привязки."), 409);
  if (!_activeId || *_activeId == key) {
    const async::Future<void> stopped = _stop(api);
    co_await stopped;
  }
  const std::optional<QString> device = deviceOf(api->session());
  // Looked up after the stop, which may have changed _binding. A record of another device id is
  // left alone, because adding to it would mix two owners.
  if (_binding && textMember(*_binding, "owner") != device) throw releasePendingError();
  if (!_binding) _binding = std::make_shared<Json>(Json{{"owner", textOrNull(device)}, {"releases", Json::array()}});
  Json releases = _binding->value("releases", Json::array());
  if (!releases.is_array()) releases = Json::array();
  const Json entry = {{"slot", toUtf8(slot)}, {"version", toUtf8(version)}};
  bool listed = false;
  // Slot and version count together, so asking twice for the same release adds one entry, while a
  // new version of the same slot adds another.
  for (const Json& e : releases) listed = listed || (e.value("slot", Json()) == entry["slot"] && e.value("version", Json()) == entry["version"]);
  if (!listed) releases.push_back(entry);
  (*_binding)["releases"] = releases;
  (*_binding)["pending"] = true;
  const async::Future<void> saved = _saveBinding();
  co_await saved;
  // Not awaited: the transition ends once the request is stored, not once the service has freed
  // the slot.
  _releaseInBackground();
}

// Raising the generation makes a connect in progress fail at its next check and refuses callers
// that still hold the older number.
async::Future<void> WireGuardRuntime::release(ClientApi* api, QString slot, QString version) {
  const int g = ++_generation;
  _api = api;
  return transition([=] { return _release(api, slot, version, g); });
}

// Gives a pending release up to one second. A timeout becomes the pending error, and so does a
// drain that ended early, since _drainQuietly hides its errors and only the record tells the
// outcome.
async::Future<void> WireGuardRuntime::_ensureReleased(ClientApi* api) {
  _api = api;
  const async::Future<void> work = _releaseInBackground();
  try {
    const async::Future<void> waited = async::withTimeout(work, std::chrono::milliseconds(1000));
    co_await waited;
  } catch (const TimeoutError&) {
    throw releasePendingError();
  }
  if (_bindingPending()) throw releasePendingError();
}

async::Future<void> WireGuardRuntime::ensureReleased(ClientApi* api) { return _ensureReleased(api); }

}  // namespace quillon
