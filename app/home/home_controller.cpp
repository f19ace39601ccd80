/*
 * Keeps the home screen's state and turns calls from the view, the tray and the timers into
 * coroutines. start() connects the callbacks and launches init(), which restores saved data and
 * then starts the timers; dispose() undoes this and clears _mounted, which coroutines test after
 * their waits. User actions go through guard, which admits one at a time and turns exceptions into
 * the message on screen, while detach keeps futures that nobody awaits. The selection is a pair of
 * indexes into _subscriptions, clamped when read. Native status arrives by polling, and persist()
 * writes the list together with the selection.
 */
#include "app/home/home_controller.h"

#include <algorithm>

#include "app/app_update_platform.h"
#include "app/errors/errors.h"
#include "app/home/wireguard_runtime.h"
#include "app/services/download_subscription.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

// "blocked" belongs here because a connection is still asked for, so the power button disconnects
// from it. "disconnecting" and "unavailable" do not, and from those the button connects.
bool wantsState(const QString& s) {
  return s == u"connected" || s == u"connecting" || s == u"reconnecting" || s == u"blocked";
}

// Gives 0 for an empty list, which is not a valid index there, so callers that use the result as a
// subscript must rule out emptiness first.
int clampIndex(int i, size_t size) { return size == 0 ? 0 : std::clamp(i, 0, int(size) - 1); }

}  // namespace

HomeEnvironment HomeEnvironment::platform(std::shared_ptr<MethodPort> tray) {
  HomeEnvironment env;
  env.storage = platformStorage();
  // Built on the storage set one line earlier, so the order of the two matters.
  env.api = std::make_shared<ClientApi>(env.storage);
  env.scheduler = systemScheduler();
  env.makeLatency = [] { return ServerLatency::create(); };
  env.makeUpdates = [] { return platformUpdates(); };
  env.download = [](QString address, std::optional<Subscription> previous) {
    return downloadSubscription(std::move(address), std::move(previous));
  };
  // May be null; start() and dispose() test it before use.
  env.tray = std::move(tray);
  return env;
}

HomeController::HomeController(HomeEnvironment environment, QObject* parent)
    : QObject(parent), _env(std::move(environment)) {}

// dispose() does nothing on a second call, so an owner may already have closed the controller.
HomeController::~HomeController() { dispose(); }

// Holds an unfinished future until it is done. Finished ones are swept out on each call, or the
// poll every two seconds would make the list grow without end. Nothing reads the result here, so
// an action whose failure the user must see goes through guard first.
void HomeController::detach(async::Future<void> f) {
  std::erase_if(_detached, [](const async::Future<void>& d) { return d.isReady(); });
  if (!f.isReady()) _detached.push_back(std::move(f));
}

// The callbacks and helpers are in place before init() runs, since its first steps already use the
// client and its last ones use _updates.
void HomeController::start() {
  _env.api->onRevoked = [this] { return handleRevokedAccount(); };
  if (_env.desktop && _env.tray)
    _env.tray->setHandler([this](QString method, QVariant) { return handleTrayCommand(std::move(method)); });
  _updates = _env.makeUpdates();
  _latency = _env.makeLatency();
  // The listener's id is kept because dispose() needs it to unsubscribe; the lambda holds this.
  _latencyListener = _latency->addListener([this] { Q_EMIT subscriptionsChanged(); });
  _wireGuardListener = WireGuardRuntime::busyListeners().add([this] { rebuild(); });
  detach(init());
}

void HomeController::dispose() {
  if (!_mounted) return;
  // Cleared before anything else, so that coroutines woken by the steps below see a closed screen
  // and ask() opens no further dialog.
  _mounted = false;
  if (_env.api) _env.api->onRevoked = nullptr;
  if (_env.desktop && _env.tray) _env.tray->setHandler(nullptr);
  if (_latency && _latencyListener) _latency->removeListener(*_latencyListener);
  if (_wireGuardListener) WireGuardRuntime::busyListeners().remove(*_wireGuardListener);
  if (_latency) _latency->dispose();
  if (_updates) _updates->dispose();
  _statusTimer.reset();
  _refreshTimer.reset();
  _push.dispose();
  // Dialogs still open answer "closed", so the operations waiting on them end.
  auto open = std::move(_dialogs);
  // The map was moved out first because a resumed coroutine may come back into the controller
  // while this loop runs. The empty QVariant is not a bool, so a waiting confirmation reads it as
  // a refusal.
  for (auto& [id, p] : open) p.resolve(QVariant());
}

// Catches up at once instead of waiting for the timers. The update check waits for _ready, because
// _afterInit starts the updater only after that.
void HomeController::resumed() {
  detach(pollStatus());
  detach(refreshAccount());
  detach(retrySubscriptionRefreshes());
  if (_ready && _updates) detach(_updates->check());
}

// ---- start-up ----

async::Future<void> HomeController::init() { return _init(); }

// Restores the session, the WireGuard runtime, the settings and the TV flag in turn, each with its
// own catch, so one failing part does not stop the next. The screen becomes ready even when the
// settings could not be read.
async::Future<void> HomeController::_init() {
  try {
    const async::Future<void> loaded = _env.api->load();
    co_await loaded;
    WireGuardRuntime::useApi(_env.api.get());
  } catch (...) {
    setMessage(QStringLiteral("Не удалось восстановить вход. Повторите вход по email."));
  }
  // A tunnel that cannot be restored is not reported; start-up goes on without it.
  try {
    const async::Future<void> restored = WireGuardRuntime::restore();
    co_await restored;
  } catch (...) {
  }
  bool settingsRead = true;
  try {
    const async::Future<std::optional<QString>> readList = _env.storage->read(QString::fromLatin1(kSubscriptionsKey));
    const std::optional<QString> list = co_await readList;
    if (list) {
      const std::optional<Json> array = parseJson(list->toStdString());
      if (!array || !array->is_array()) throw FormatError(QStringLiteral("subscriptions"));
      // Read into a local list first, so an element that fails to parse leaves _subscriptions as
      // it was and not half filled.
      std::vector<SubscriptionRef> read;
      for (const Json& element : *array) read.push_back(std::make_shared<const Subscription>(Subscription::fromJson(element)));
      _subscriptions = std::move(read);
    }
    const async::Future<std::optional<QString>> readSelection =
        _env.storage->read(QString::fromLatin1(kServerSelectionKey));
    const std::optional<QString> selection = co_await readSelection;
    if (selection) {
      const std::optional<Json> object = parseJson(selection->toStdString());
      if (!object || !object->is_object()) throw FormatError(QStringLiteral("server-selection"));
      // A selection saved without "nodes" is accepted, but one where it is not an object counts as
      // damaged and ends the reading of settings.
      if (auto nodes = object->find("nodes"); nodes != object->end()) {
        if (!nodes->is_object()) throw FormatError(QStringLiteral("server-selection"));
        for (const auto& [id, node] : nodes->items()) _selectedNodes.insert_or_assign(fromUtf8(id), Node::fromJson(node));
      }
      if (auto id = textMember(*object, "subscriptionId")) {
        const int at = indexOf(*id);
        // An id that is no longer in the list leaves the selection at its default.
        if (at >= 0) _selectedSubscription = at;
      }
      // The server's position is not saved, only the node chosen for each subscription. It is
      // looked up among the present nodes, and the clamp keeps the result in the list whatever the
      // lookup returns.
      if (const Subscription* c = current()) {
        auto chosen = _selectedNodes.find(c->id);
        if (chosen != _selectedNodes.end() && !c->nodes.empty())
          _selectedServer = clampIndex(refreshedNodeIndex(chosen->second, c->nodes), c->nodes.size());
      }
    }
    const async::Future<std::optional<QString>> readKill = _env.storage->read(QString::fromLatin1(kKillKey));
    const std::optional<QString> kill = co_await readKill;
    // Only the exact text "true" turns it on; a missing key leaves it off.
    _killSwitch = kill == QStringLiteral("true");
    const async::Future<std::optional<QString>> readConsent = _env.storage->read(QString::fromLatin1(kConsentKey));
    const std::optional<QString> consent = co_await readConsent;
    // Any stored text other than "v1" counts as no consent, and the disclosure is shown again when
    // needed.
    _dataConsent = consent == QStringLiteral("v1");
    const async::Future<void> polled = pollStatus();
    co_await polled;
  } catch (...) {
    // A failure skips all that followed it in the block: a damaged list also leaves the kill
    // switch and the consent unread, at their defaults.
    settingsRead = false;
  }
  if (!settingsRead) {
    setMessage(QStringLiteral("Не удалось прочитать сохранённые настройки"));
  } else if (_env.vpnChannel) {
    try {
      const async::Future<QVariant> asked = _env.vpnChannel->invoke(QStringLiteral("isTv"), QVariant());
      const QVariant tv = co_await asked;
      _isTv = tv.typeId() == QMetaType::Bool && tv.toBool();
    } catch (...) {
    }
  }
  // If the screen closed during start-up, going on would create timers after dispose() had already
  // reset them.
  if (!_mounted) co_return;
  _ready = true;
  rebuildAll();
  const async::Future<void> after = _afterInit();
  co_await after;
}

async::Future<void> HomeController::_afterInit() {
  detach(updateTray());
  if (_updates) _updates->start();
  detach(importConnectLinks());
  // A tick that comes while the previous poll is still waiting is skipped by pollStatus, so slow
  // replies do not pile up.
  _statusTimer = _env.scheduler->every(std::chrono::seconds(2), [this] { detach(pollStatus()); });
  _refreshTimer = _env.scheduler->every(std::chrono::seconds(60), [this] { startRefreshTimerWork(); });
  // A signed-in user is asked for consent here because the automatic refreshes never ask: without
  // it they return silently.
  if (signedIn()) {
    if (!_dataConsent) {
      const async::Future<bool> consent = ensureDataConsent();
      co_await consent;
    }
    // Both are tested after the dialog, which the user may have declined or which may have ended
    // with the screen.
    if (_mounted && _dataConsent) {
      detach(refreshAccount());
      try {
        const async::Future<void> pushed = _push.initialize();
        co_await pushed;
      } catch (...) {
      }
    }
  }
}

// The account refresh and the push set-up return at once without a session or consent, so the
// timer can run regardless of sign-in.
void HomeController::startRefreshTimerWork() {
  detach(refreshAccount());
  detach(retrySubscriptionRefreshes());
  detach(ensurePush());
}

// ---- persistence ----

int HomeController::indexOf(const QString& id) const {
  // The first match wins if an id occurs twice, and -1 stands for not found, so callers test or
  // clamp the result before using it as an index.
  for (size_t i = 0; i < _subscriptions.size(); ++i)
    if (_subscriptions[i]->id == id) return int(i);
  return -1;
}

// The position is not checked and must lie within the subscription's nodes.
ServerRef HomeController::refOf(const SubscriptionRef& s, int position) const {
  // Shares the subscription's lifetime, so the identity lasts as long as the list holds it.
  return ServerRef(s, &s->nodes[size_t(position)]);
}

std::vector<ServerRef> HomeController::allServerRefs() const {
  std::vector<ServerRef> all;
  for (const SubscriptionRef& s : _subscriptions)
    for (size_t i = 0; i < s->nodes.size(); ++i) all.push_back(refOf(s, int(i)));
  return all;
}

async::Future<void> HomeController::persist() { return _persist(); }

// Tidies the latency results and the remembered nodes to match the list, then writes the list and
// the selection under two keys. If the first write throws, the second is not made.
async::Future<void> HomeController::_persist() {
  if (_latency) _latency->retain(allServerRefs());
  // Recorded before the pruning below, so the current choice is in the file even for a
  // subscription selected for the first time.
  if (const Subscription* c = current(); c && !c->nodes.empty()) _selectedNodes.insert_or_assign(c->id, *selectedNodeOf(*c));
  // Forgets the chosen node of each subscription that has left the list, such as the account's
  // after logout.
  std::erase_if(_selectedNodes, [this](const auto& entry) { return indexOf(entry.first) < 0; });
  Json list = Json::array();
  for (const SubscriptionRef& s : _subscriptions) list.push_back(s->toJson());
  Json nodes = Json::object();
  for (const auto& [id, node] : _selectedNodes) nodes[toUtf8(id)] = node.toJson();
  Json selection = Json::object();
  selection["subscriptionId"] = current() ? Json(toUtf8(current()->id)) : Json(nullptr);
  selection["nodes"] = std::move(nodes);
  // Both documents are complete before the first wait, so they describe the same moment even if
  // the list changes while the writes run.
  const async::Future<void> wroteList =
      _env.storage->write(QString::fromLatin1(kSubscriptionsKey), fromUtf8(compactJson(list)));
  co_await wroteList;
  const async::Future<void> wroteSelection =
      _env.storage->write(QString::fromLatin1(kServerSelectionKey), fromUtf8(compactJson(selection)));
  co_await wroteSelection;
}

// ---- the guard and consent ----

void HomeController::setMessage(std::optional<QString> text) {
  _message = std::move(text);
  rebuild();
}

async::Future<void> HomeController::guard(std::function<async::Future<void>()> action) {
  // A second action is dropped, not queued, and the caller gets a finished future that looks like
  // success.
  if (_busy) return async::ready();
  return _guard(std::move(action));
}

// Clears the old message, runs the action and shows its exception as text. The exception ends
// here, so code awaiting a guard learns nothing of the failure.
async::Future<void> HomeController::_guard(std::function<async::Future<void>()> action) {
  _busy = true;
  _message.reset();
  rebuildAll();
  // The tray's commands are disabled for as long as the window acts.
  detach(updateTray());
  // The action is called inside the block, so a throw before it returns a future is caught too.
  try {
    const async::Future<void> done = action();
    co_await done;
  } catch (...) {
    _message = userError(std::current_exception());
    rebuild();
  }
  // On a closed screen _busy stays set, and no new action can start.
  if (_mounted) {
    _busy = false;
    rebuildAll();
    detach(updateTray());
    detach(importConnectLinks());
  }
}

// Turns a dialog into a future: the view receives an id with the signal and hands it back through
// answerDialog.
async::Future<QVariant> HomeController::ask(QString kind, QVariantMap arguments) {
  async::Promise<QVariant> p;
  if (!_mounted) {
    p.resolve(QVariant());
    return p.future();
  }
  // Ids only grow, so a late answer to an old dialog cannot reach a newer one.
  const int id = ++_lastDialog;
  // Stored before the signal goes out, because a view that answers from within the signal must
  // already find the promise.
  _dialogs.emplace(id, p);
  Q_EMIT dialogRequested(id, kind, arguments);
  return p.future();
}

void HomeController::answerDialog(int id, QVariant answer) {
  auto it = _dialogs.find(id);
  // A second answer to the same dialog, or one that comes after dispose(), finds no entry and is
  // ignored.
  if (it == _dialogs.end()) return;
  async::Promise<QVariant> p = it->second;
  // Removed before it resolves: the coroutine that wakes may open another dialog and change the
  // map.
  _dialogs.erase(it);
  p.resolve(std::move(answer));
}

async::Future<bool> HomeController::ensureDataConsent() {
  if (_dataConsent) co_return true;
  if (!_mounted) co_return false;
  const async::Future<QVariant> asked = ask(QStringLiteral("disclosure"), {});
  const QVariant answer = co_await asked;
  if (answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return false;
  // Written before the flag is set, so if the storage fails the exception leaves here and consent
  // is not assumed.
  const async::Future<void> wrote = _env.storage->write(QString::fromLatin1(kConsentKey), QStringLiteral("v1"));
  co_await wrote;
  _dataConsent = true;
  rebuild();
  detach(updateTray());
  co_return true;
}

// ---- connect, disconnect, selection ----

const Subscription* HomeController::current() const {
  // The pointer lasts only as long as the list holds that subscription. Code that waits must keep
  // a SubscriptionRef instead, as _toggle does.
  if (_subscriptions.empty()) return nullptr;
  return _subscriptions[size_t(clampIndex(_selectedSubscription, _subscriptions.size()))].get();
}

// Applies the one _selectedServer index to the subscription passed in, so the answer has meaning
// only for the selected one.
const Node* HomeController::selectedNodeOf(const Subscription& s) const {
  if (s.nodes.empty()) return nullptr;
  return &s.nodes[size_t(clampIndex(_selectedServer, s.nodes.size()))];
}

bool HomeController::wantsConnection() const { return wantsState(_status); }

bool HomeController::transitional() const {
  return _status == u"connecting" || _status == u"reconnecting" || _status == u"disconnecting";
}

// Before the first successful poll there is no status, and that counts as not running.
bool HomeController::wireGuardRunning() const { return _wireGuardStatus && wantsState(*_wireGuardStatus); }

const Subscription* HomeController::accountSubscription() const {
  for (const SubscriptionRef& s : _subscriptions)
    if (s->quillon) return s.get();
  return nullptr;
}

Json HomeController::accountCapabilities() const {
  const Subscription* a = accountSubscription();
  // Without an account this is an empty object and not null, so callers can look up keys straight
  // away.
  return a && a->capabilities.is_object() ? a->capabilities : Json::object();
}

bool HomeController::canPurchaseAccess() const {
  const Json caps = accountCapabilities();
  auto it = caps.find("purchase_allowed");
  // Purchase is allowed unless the service says a plain false; a missing member, null or a text
  // leaves it allowed.
  return !(it != caps.end() && it->is_boolean() && !it->get<bool>());
}

async::Future<void> HomeController::toggle(std::optional<bool> start) { return _toggle(start); }

// Without an argument the present status decides: "connected" or "blocked" leads to a disconnect,
// "disconnected" or "unavailable" to a connect.
async::Future<void> HomeController::_toggle(std::optional<bool> start) {
  const bool connect = start ? *start : !wantsConnection();
  // Disconnecting needs neither a valid subscription nor consent, so it comes before those checks.
  if (!connect) {
    const async::Future<Json> stopped = NativeVpn::disconnect();
    co_await stopped;
    const async::Future<void> polled = pollStatus();
    co_await polled;
    co_return;
  }
  const Subscription* c = current();
  if (!c || c->nodes.empty()) throw FormatError(QStringLiteral("Сначала добавьте действующую подписку"));
  if (c->quillon && c->accessState != QStringLiteral("active"))
    throw FormatError(QStringLiteral("Доступ Quillon закончился. Можно выбрать другую подписку."));
  // Kept by value: the list may be replaced while the consent dialog is open.
  const SubscriptionRef chosen = _subscriptions[size_t(clampIndex(_selectedSubscription, _subscriptions.size()))];
  const Node server = *selectedNodeOf(*chosen);
  // The result is not used: the call stands here so that an exception from it ends the attempt
  // before the consent dialog opens.
  server.encryptedOutbound();
  const async::Future<bool> consent = ensureDataConsent();
  const bool agreed = co_await consent;
  if (!agreed) co_return;
  // Each new attempt by the user forgets the earlier alert for this subscription.
  _failureAlerted.erase(chosen->id);
  std::exception_ptr failure;
  try {
    const async::Future<void> connected = NativeVpn::connect(server, _killSwitch);
    co_await connected;
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is carried out of it
    // and the alert is awaited below.
    failure = std::current_exception();
  }
  if (failure) {
    // For a linked subscription the alert comes first, and then the exception goes on to the
    // guard; for the account's own, only the guard's message appears.
    if (!chosen->quillon) {
      const async::Future<void> alerted = showSubscriptionFailure(chosen);
      co_await alerted;
    }
    std::rethrow_exception(failure);
  }
  const async::Future<void> polled = pollStatus();
  co_await polled;
}

async::Future<void> HomeController::selectServer(int i, int j) { return _selectServer(i, j); }

// Picks server j of subscription i. While a tunnel is wanted, consent and the index are checked
// before the selection changes, so a refusal keeps the old choice; otherwise only i is checked,
// and readers clamp j.
async::Future<void> HomeController::_selectServer(int i, int j) {
  if (i == _selectedSubscription && j == _selectedServer) co_return;
  if (i < 0 || i >= int(_subscriptions.size())) co_return;
  // Held by value, so the nodes stay alive through the waits below even if the list is replaced.
  const SubscriptionRef s = _subscriptions[size_t(i)];
  if (s->quillon && s->accessState != QStringLiteral("active"))
    throw FormatError(QStringLiteral("Сначала обновите доступ Quillon"));
  const bool wasConnected = wantsConnection();
  if (wasConnected) {
    const async::Future<bool> consent = ensureDataConsent();
    const bool agreed = co_await consent;
    if (!agreed) co_return;
    if (s->nodes.empty()) throw FormatError(QStringLiteral("В подписке нет серверов"));
    if (j < 0 || j >= int(s->nodes.size())) co_return;
    s->nodes[size_t(j)].encryptedOutbound();
  }
  _selectedSubscription = i;
  _selectedServer = j;
  // Set without waiting for a poll, so pickServer refuses another choice while the switch is under
  // way.
  if (wasConnected) _status = QStringLiteral("connecting");
  rebuildAll();
  if (j >= 0 && j < int(s->nodes.size()) && _latency) detach(_latency->measure(refOf(s, j)));
  // Saved before connecting, so the choice is kept even when the connection fails.
  const async::Future<void> persisted = persist();
  co_await persisted;
  if (wasConnected && j >= 0 && j < int(s->nodes.size())) {
    const async::Future<void> connected = NativeVpn::connect(s->nodes[size_t(j)], _killSwitch);
    co_await connected;
    const async::Future<void> polled = pollStatus();
    co_await polled;
  }
}

// ---- polling ----

async::Future<void> HomeController::pollStatus() {
  // The caller gets a finished future when a poll is already running, so awaiting this does not
  // prove that the status was read after the call.
  if (_pollingStatus) return async::ready();
  _pollingStatus = true;
  return _pollStatus();
}

// Reads the tunnel's state and derives the banner from it. _statusError remembers the text this
// method posted; comparing it with _message is how it takes down its own banner without erasing
// another operation's message.
async::Future<void> HomeController::_pollStatus() {
  detach(pollWireGuardStatus());
  {
    const async::Future<void> kept = WireGuardRuntime::maintain(_env.api.get());
    detach(async::settled(kept));
  }
  try {
    const async::Future<Json> read = NativeVpn::status();
    const Json m = co_await read;
    // A reply without a state is read as "disconnected", not as a failure.
    const QString state = textMember(m, "state").value_or(QStringLiteral("disconnected"));
    // Server rows and the remove button depend on the state.
    const bool listChanges = state != _status;
    _status = state;
    const std::optional<QString> reason = textMember(m, "reason");
    // Kept so that the end of a network problem can be noticed: a reason before and none now takes
    // the banner down.
    const std::optional<QString> previousReason = _networkReason;
    if ((state == u"connecting" || state == u"reconnecting" || state == u"blocked") && reason && !reason->isEmpty())
      _networkReason = reason;
    else
      _networkReason.reset();
    if (previousReason && !_networkReason && _message == _statusError) {
      _message.reset();
      _statusError.reset();
    }
    const std::optional<QString> error = textMember(m, "error");
    // There are three outcomes. A network reason gives its own text, a reported error gives the
    // error, and with neither the banner is left alone, apart from one of this method's own being
    // removed once connected.
    bool setBanner = true;
    if (!_networkReason) {
      if (!m.contains("error") || m["error"].is_null()) {
        if (state == u"connected" && _message == _statusError) {
          _message.reset();
          _statusError.reset();
        }
        setBanner = false;
      } else {
        _statusError = error;
      }
    } else {
      _statusError = connectionNetworkMessage(*_networkReason);
    }
    if (setBanner) _message = _statusError;
    // Polls come every two seconds, so the server list is told to redraw only when the state has
    // changed.
    if (listChanges) Q_EMIT subscriptionsChanged();
    rebuild();
    const Subscription* c = current();
    if (state == u"connected" && c) _failureAlerted.erase(c->id);
    const bool hasError = m.contains("error") && !m["error"].is_null();
    // Alerts only for another provider's subscription whose tunnel has stopped with an error: not
    // while it is recovering, not for an error of kind "runtime", and not before start-up has
    // finished.
    if (_ready && c && !c->quillon && hasError && m.value("recovering", Json(false)) != Json(true) &&
        m.value("errorKind", Json()) != Json("runtime") && (state == u"blocked" || state == u"disconnected"))
      detach(showSubscriptionFailure(_subscriptions[size_t(clampIndex(_selectedSubscription, _subscriptions.size()))]));
  } catch (...) {
    // The native side did not answer. This state does not count as a wanted connection, so the
    // power button will try to connect.
    _status = QStringLiteral("unavailable");
    rebuildAll();
  }
  // Released before the tray update is awaited, so a slow tray does not hold back the next poll.
  _pollingStatus = false;
  const async::Future<void> mirrored = updateTray();
  co_await mirrored;
}

async::Future<void> HomeController::pollWireGuardStatus() {
  if (_pollingWireGuard) co_return;
  _pollingWireGuard = true;
  try {
    const async::Future<Json> read = WireGuardRuntime::status();
    const Json m = co_await read;
    const std::optional<QString> state = textMember(m, "state");
    // Redraws only on a change; a failed read keeps the last known state.
    if (state != _wireGuardStatus) {
      _wireGuardStatus = state;
      rebuild();
    }
  } catch (...) {
  }
  _pollingWireGuard = false;
  const async::Future<void> mirrored = updateTray();
  co_await mirrored;
}

async::Future<void> HomeController::notify(QString title, QString body) {
  // Notifications are optional: without a channel, or when the call fails, the operation that
  // asked goes on undisturbed.
  if (!_env.vpnChannel) co_return;
  try {
    const async::Future<QVariant> sent =
        _env.vpnChannel->invoke(QStringLiteral("notify"), QVariantMap{{QStringLiteral("title"), title},
                                                                      {QStringLiteral("body"), body}});
    co_await sent;
  } catch (...) {
  }
}

// ---- the view's entry points ----

void HomeController::pressPower() {
  // A command from the tray also blocks the button, so the two cannot switch the tunnel at the
  // same time.
  if (_busy || _trayCommandRunning) return;
  detach(guard([this] { return toggle(); }));
}

void HomeController::pickServer(int subscription, int server) {
  if (_busy || _status == u"connecting") return;
  detach(guard([this, subscription, server] { return selectServer(subscription, server); }));
}

void HomeController::toggleExpanded(int subscription) {
  if (subscription < 0 || subscription >= int(_subscriptions.size())) return;
  const QString& id = _subscriptions[size_t(subscription)]->id;
  auto it = _expanded.find(id);
  // Until the user has touched a card, only the selected subscription is open: the first press
  // closes that one and opens any other. The choice is kept by id, so it survives a change of
  // order.
  const bool shown = it != _expanded.end() ? it->second : subscription == clampIndex(_selectedSubscription, _subscriptions.size());
  _expanded[id] = !shown;
  Q_EMIT subscriptionsChanged();
}

void HomeController::measure(int subscription) {
  if (subscription < 0 || subscription >= int(_subscriptions.size())) return;
  detach(measureSubscription(_subscriptions[size_t(subscription)]));
}

void HomeController::refreshCard(int subscription) {
  if (_busy || subscription < 0 || subscription >= int(_subscriptions.size())) return;
  const SubscriptionRef s = _subscriptions[size_t(subscription)];
  if (!s->quillon) {
    detach(refreshLinkedSubscription(s, true));
  } else if (!signedIn()) {
    detach(guard([this] { return login(); }));
  } else {
    // Needs no guard to show a failure, since the account refresh puts its own error on screen.
    detach(refreshAccount(true));
  }
}

void HomeController::closeCard(int subscription) {
  if (_busy || subscription < 0 || subscription >= int(_subscriptions.size())) return;
  if (_subscriptions[size_t(subscription)]->quillon) {
    detach(confirmAccountLogout());
    return;
  }
  // While connected no linked subscription can be removed, whichever one the tunnel uses.
  if (_status == u"connected") return;
  detach(guard([this, subscription] { return removeSubscription(subscription); }));
}

void HomeController::openAddDialog() {
  if (_busy) return;
  detach(addDialog());
}

// Not held back by _busy, unlike the buttons around it.
void HomeController::pullToRefresh() { detach(refreshAll()); }

void HomeController::openConnectionHelp() {
  if (_busy) return;
  detach(guard([this] { return connectionHelp(); }));
}

void HomeController::dismissMessage() { setMessage(std::nullopt); }

bool HomeController::changeKillSwitch(bool on) {
  // The value is handed over when a tunnel is started, so a change now would not reach the running
  // one. The result tells the caller whether the switch was accepted.
  if (wantsConnection()) {
    setMessage(QStringLiteral("Отключитесь перед изменением защиты"));
    return false;
  }
  // Takes effect for the next connection at once, without waiting for the write; _init reads the
  // stored "true" back.
  _killSwitch = on;
  rebuild();
  detach(_env.storage->write(QString::fromLatin1(kKillKey), on ? QStringLiteral("true") : QStringLiteral("false")));
  return true;
}

void HomeController::setWireGuardTab(bool on) {
  if (_wireGuardTab == on) return;
  _wireGuardTab = on;
  rebuild();
  // Polls both tunnels right away, so the newly shown tab does not wait for the next tick.
  detach(pollStatus());
}

}  // namespace quillon
