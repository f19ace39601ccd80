// The account's own operations: the account subscription rebuilt from "/me", sign-in through
// the login page, logout, the reaction to a session the service revoked, the device list and
// the deletion request. Every write that follows a wait checks that the screen is still
// there and, for account data, that the session it started with is still this device's.

#include <QDateTime>
#include <QJsonDocument>
#include <QUrl>
#include <QTimeZone>
#include <QTimer>

#include "app/access_presentation.h"
#include "app/account/deletion_email_state.h"
#include "app/account/device_name.h"
#include "app/account/devices_state.h"
#include "app/account/login_state.h"
#include "app/account/url_opener.h"
#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/home/wireguard_runtime.h"
#include "app/model/uri.h"
#include "quillon/build_settings.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

// The empty list is a case of its own because std::clamp needs its low bound not above its high
// one, and size 0 would ask for the range 0 to -1. With three entries, -1 gives 0 and 5 gives 2.
int clampIndex(int i, size_t size) { return size == 0 ? 0 : std::clamp(i, 0, int(size) - 1); }

// A number written as 1500.0 is taken as well as 1500, because the value is read as a double and
// then truncated. A missing member or one of another type gives nullopt, which keeps "not told"
// apart from zero.
std::optional<int64_t> integerMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return int64_t(it->get<double>());
}

// A missing text and a text that does not parse both come back as nullopt; the caller cannot tell
// them apart.
std::optional<DateTime> dateMember(const Json& object, const char* key) {
  const std::optional<QString> text = textMember(object, key);
  return text ? parseIso8601(*text) : std::nullopt;
}

// The account subscription as "/me" describes it; a reply without "access" or "servers" is
// not an account.
Subscription accountFrom(const Json& me) {
  auto access = me.find("access");
  auto servers = me.find("servers");
  // Thrown before anything is built, so _refreshAccount lands in its catch with the previous
  // account subscription still in the list.
  if (access == me.end() || !access->is_object() || servers == me.end() || !servers->is_array())
    throw ApiError(QStringLiteral("Не удалось получить ответ Quillon. Повторите попытку."), 0);
  Subscription s;
  s.id = QStringLiteral("quillon");
  s.name = QStringLiteral("Quillon");
  s.quillon = true;
  for (const Json& server : *servers) {
    // An entry that is not an object is passed over, while an object without "uri" or "name" still
    // becomes a node, with an empty string in that place.
    if (!server.is_object()) continue;
    s.nodes.emplace_back(textMember(server, "uri").value_or(QString()), textMember(server, "name").value_or(QString()));
  }
  s.usage.upload = integerMember(*access, "upload_bytes");
  s.usage.download = integerMember(*access, "download_bytes");
  s.usage.total = integerMember(*access, "total_bytes");
  s.usage.expires = dateMember(*access, "expires_at");
  s.usage.updated = dateMember(*access, "updated_at");
  s.usage.resets = dateMember(*access, "traffic_reset_at");
  s.accessState = textMember(*access, "state");
  auto caps = access->find("capabilities");
  // Whatever the service sends, this ends up as a JSON object, so later lookups by key need no
  // type check first.
  s.capabilities = caps != access->end() && caps->is_object() ? *caps : Json::object();
  return s;
}

// Rethrows the stored exception to learn its type, so the pointer must not be null. Only an
// ApiError with status 401 counts; a network failure or any other type gives false.
bool unauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.statusCode() == 401;
  } catch (...) {
  }
  return false;
}

// " Удалим не позднее 05.03.2026." from the date as the service wrote it, without moving it
// into local time.
QString deadlineText(const Json& answer) {
  const std::optional<QString> text = textMember(answer, "deadline_at");
  if (!text) return {};
  const std::optional<DateTime> parsed = parseIso8601(*text);
  // A missing or unreadable deadline leaves the sentence out, and the notice it is spliced into
  // still reads on.
  if (!parsed) return {};
  // The calendar date of the text itself: the offset it carries is kept, not converted.
  QDateTime written = QDateTime::fromString(*text, Qt::ISODateWithMs);
  if (!written.isValid()) written = QDateTime::fromString(*text, Qt::ISODate);
  // For "2026-03-05T01:00:00+03:00" this is 05.03.2026, although the same moment in UTC still
  // falls on 04.03. The UTC date is used only when Qt reads neither form of the text but
  // parseIso8601 did.
  const QDate day = written.isValid() ? written.date()
                                      : QDateTime::fromMSecsSinceEpoch(parsed->micros / 1000, QTimeZone::utc()).date();
  return QStringLiteral(" Удалим не позднее ") + day.toString(QStringLiteral("dd.MM.yyyy")) + u'.';
}

// A dialog's state goes once its view has let go of it (the view fades out after closing).
async::Future<void> revokeDevice(std::shared_ptr<ClientApi> api, QString id) {
  // The client and the id are taken by value, so both live in the coroutine until the reply
  // arrives, even if the dialog that asked is gone by then.
  const async::Future<Json> removed =
      api->request(QStringLiteral("/devices/") + percentEncode(id, ""), QStringLiteral("DELETE"), std::nullopt, true);
  co_await removed;
}

// The state is also the timer's context object: if its parent destroys it within the five seconds,
// the pending call is dropped with it.
void retire(QObject* state) { QTimer::singleShot(std::chrono::seconds(5), state, &QObject::deleteLater); }

}  // namespace

// ---- the account refresh ----

async::Future<void> HomeController::refreshAccount(bool manual, bool fromPush) { return _refreshAccount(manual, fromPush); }

// Runs one refresh at a time under _refreshingAccount. A failed request is not thrown to the
// caller but becomes _accountRefreshError and the message on screen, so a guard around this method
// sees a normal end.
async::Future<void> HomeController::_refreshAccount(bool manual, bool fromPush) {
  if (!_dataConsent) {
    // An automatic refresh stays silent without consent; only a press by the user may open the
    // disclosure dialog.
    if (!manual) co_return;
    const async::Future<bool> consent = ensureDataConsent();
    const bool agreed = co_await consent;
    if (!agreed) co_return;
  }
  if (!signedIn()) co_return;
  if (_refreshingAccount) {
    // A manual refresh waits for the automatic one and then asks again: the user wants an
    // answer given after the press.
    if (!manual || !_accountRefreshDone) co_return;
    const async::Future<void> done = _accountRefreshDone->future();
    co_await done;
    const async::Future<void> again = refreshAccount(true, fromPush);
    co_await again;
    co_return;
  }
  _refreshingAccount = true;
  // Each run gets its own promise. The local copy below completes exactly the waiters of this run,
  // whatever the member holds later.
  _accountRefreshDone = async::Promise<void>();
  const async::Promise<void> done = *_accountRefreshDone;
  // The session is remembered before the request, so that a reply arriving after a logout or a new
  // sign-in can be told from one that still applies.
  const Session session = _env.api->session();
  std::exception_ptr failure;
  try {
    const async::Future<Json> read =
        _env.api->request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true);
    const Json me = co_await read;
    // A reply for a session that is no longer current is dropped without a message: the list, the
    // email and the saved file stay as they are.
    if (_mounted && _env.api->isCurrentDeviceSession(session)) {
      const DateTime now = _env.scheduler->now();
      Subscription fresh = accountFrom(me);
      _accountServers = fresh.nodes;
      _probes = connectionProbes(me, now);
      const int at = indexOf(QStringLiteral("quillon"));
      std::optional<QString> previousState;
      if (at < 0) {
        _subscriptions.push_back(std::make_shared<const Subscription>(fresh));
      } else {
        // Must be read before replaceSubscription puts the new entry in place, or the comparison
        // below would see no change.
        previousState = _subscriptions[size_t(at)]->accessState;
        replaceSubscription(at, fresh);
      }
      _email = textMember(me, "email");
      // The data now comes from a fresh reply; the failure branch sets the flag to true, since
      // what stays on screen is then from earlier.
      _accountDataSaved = false;
      const Subscription* account = accountSubscription();
      const std::optional<QString> restriction = accountRestriction(account, now);
      if (restriction) {
        // Only a change of state notifies, so the refresh that runs every minute does not repeat
        // the same warning. With no earlier entry previousState is nullopt, and a restricted state
        // that has a text notifies on the first reply.
        if (fresh.accessState != previousState && !fromPush) {
          auto caps = fresh.capabilities.find("wireguard_available");
          const bool wireGuard = caps != fresh.capabilities.end() && *caps == Json(true);
          detach(notify(QStringLiteral("Quillon"), accessMessage(restriction, fresh.usage, true, wireGuard)));
        }
      } else {
        _notice.reset();
      }
      // The list may change during this wait, so the code after it works from the local copy in
      // fresh and not from the account pointer.
      const async::Future<void> persisted = persist();
      co_await persisted;
      // The purchase made on the site shows once its expiry arrives from this device's session.
      if (_checkoutStartedAt && _env.api->session() &&
          textMember(*_env.api->session(), "device_id") == _checkoutDeviceId &&
          now.micros - _checkoutStartedAt->micros < int64_t(30) * 60 * 1'000'000 && fresh.accessState == u"active" &&
          fresh.usage.expires && *fresh.usage.expires > now &&
          (!_checkoutPreviousExpiry || *fresh.usage.expires > *_checkoutPreviousExpiry)) {
        // Cleared before the banner is shown, so that later refreshes do not announce the same
        // purchase again.
        _checkoutStartedAt.reset();
        const async::Future<void> shown =
            showPurchaseSuccess(QStringLiteral("Тариф активирован"), QStringLiteral("Доступ обновлён — можно подключаться."));
        co_await shown;
      }
      // Only the message left by a failed refresh is taken down; an error posted by another
      // operation stays.
      if (_message && _message == _accountRefreshError) _message.reset();
      _accountRefreshError.reset();
      rebuildAll();
    }
  } catch (...) {
    // The exception is kept rather than handled here, so that success and failure both run on to
    // the end, where the flag is dropped and the waiters are woken.
    failure = std::current_exception();
  }
  if (failure && _mounted && _env.api->isCurrentDeviceSession(session)) {
    _accountDataSaved = true;
    // A failed automatic refresh keeps quiet while there is an account subscription to show. The
    // user is told when they asked for the refresh or when there is nothing to fall back on.
    if (manual || !accountSubscription()) {
      _accountRefreshError = QStringLiteral("Не удалось обновить доступ. ") + userError(failure);
      _message = _accountRefreshError;
    }
    rebuildAll();
  }
  // Dropped before the promise resolves: a waiting manual refresh calls refreshAccount again when
  // it resumes and must not find the flag still set.
  _refreshingAccount = false;
  async::Promise<void> completing = done;
  completing.resolve();
}

// ---- sign-in and sign-out ----

async::Future<void> HomeController::login(bool emailOnly) { return _login(emailOnly); }

// Shows the login page, then lets the account refresh bring the subscription into the list, and
// only then selects it. The page reports just whether sign-in succeeded; the session itself is
// read from the client.
async::Future<void> HomeController::_login(bool emailOnly) {
  LoginEnvironment environment{_env.api, _env.scheduler, [this] { return ensureDataConsent(); }, deviceName()};
  // Owned by the controller, so the page state is destroyed with it even if the dialog is never
  // answered.
  auto* page = new LoginState(std::move(environment), _isTv && !emailOnly, hasSavedAccount() && !signedIn(), this);
  const async::Future<QVariant> asked = ask(QStringLiteral("login"), {{QStringLiteral("state"), QVariant::fromValue<QObject*>(page)}});
  const QVariant answer = co_await asked;
  page->dispose();
  retire(page);
  // A closed dialog may answer with an empty QVariant, which has another type than bool and
  // therefore counts as "no".
  if (answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return;
  const async::Future<void> refreshed = refreshAccount();
  co_await refreshed;
  // A failure of push set-up does not undo the sign-in; ensurePush tries again on the refresh
  // timer.
  try {
    const async::Future<void> pushed = _push.initialize();
    co_await pushed;
  } catch (...) {
  }
  if (!_mounted) co_return;
  // If the refresh brought no account entry, indexOf gives -1 and the clamp turns it into 0, the
  // first subscription.
  _selectedSubscription = clampIndex(indexOf(QStringLiteral("quillon")), _subscriptions.size());
  rebuildAll();
}

// Leaves _selectedSubscription and _selectedServer alone. Removing an entry shifts those after it,
// so the operations here set the selection anew right after calling this.
void HomeController::removeAccountSubscription() {
  std::erase_if(_subscriptions, [](const SubscriptionRef& s) { return s->quillon; });
}

async::Future<void> HomeController::confirmAccountLogout() { return _confirmLogout(); }

// The guard is taken only after the answer, so the window is not marked busy while the dialog is
// open. If another action holds the guard by then, it returns at once and no logout happens.
async::Future<void> HomeController::_confirmLogout() {
  const async::Future<QVariant> asked = ask(
      QStringLiteral("accountConfirm"),
      {{QStringLiteral("title"), QStringLiteral("Выйти из Quillon?")},
       {QStringLiteral("text"),
        QStringLiteral("VPN будет отключён, а подписка аккаунта удалена только с этого устройства. Другие добавленные "
                       "подписки останутся. Аккаунт и оплаченный тариф сохранятся; вернуться можно по email.")},
       {QStringLiteral("cancel"), QStringLiteral("Отмена")},
       {QStringLiteral("accept"), QStringLiteral("Выйти и убрать подписку")}});
  const QVariant answer = co_await asked;
  if (answer.typeId() != QMetaType::Bool || !answer.toBool() || !_mounted) co_return;
  const async::Future<void> done = guard([this] { return logoutAccount(); });
  co_await done;
}

async::Future<void> HomeController::logoutAccount() { return _logout(); }

// The tunnels go first, so that nothing runs over the account once its session is gone; the
// service's answer decides only which notice the user reads.
async::Future<void> HomeController::_logout() {
  // The runtime's stop with the client also gives an account slot back (its release is
  // part of the stop once slots are claimed through the runtime).
  const async::Future<void> stopped = WireGuardRuntime::stop(_env.api.get());
  co_await stopped;
  const async::Future<Json> disconnected = NativeVpn::disconnect();
  co_await disconnected;
  // Reads the state after the disconnect, so the screen does not wait for the timer. If a poll is
  // already under way this returns immediately and that poll's result stands.
  const async::Future<void> polled = pollStatus();
  co_await polled;
  bool confirmed = true;
  try {
    const async::Future<void> out = _env.api->logout();
    co_await out;
  } catch (...) {
    // The session is forgotten here either way (logout clears it on failure): only a 401
    // means the service ended it too; any other failure leaves the longer notice.
    confirmed = unauthorized(std::current_exception());
  }
  // A session present at this point was made by a sign-in during the waits above. Throwing here
  // keeps its email and subscription; the tunnels have already been stopped.
  if (signedIn())
    throw ApiError(QStringLiteral("Аккаунт изменился во время выхода. Повторите действие для текущего аккаунта."), 0);
  _push.dispose();
  _email.reset();
  removeAccountSubscription();
  _selectedSubscription = 0;
  _selectedServer = 0;
  _accountRefreshError.reset();
  _statusError.reset();
  _notice = confirmed ? QStringLiteral("Вы вышли из Quillon на этом устройстве. Аккаунт сохранён.")
                      : QStringLiteral(
                            "Вы вышли из Quillon на этом устройстве, VPN отключён. Сервер не подтвердил отзыв сессии; "
                            "она может оставаться в списке устройств до истечения срока.");
  // The view is redrawn before the write, so it shows the signed-out state even if saving fails
  // and the guard reports that error.
  rebuildAll();
  const async::Future<void> persisted = persist();
  co_await persisted;
}

async::Future<void> HomeController::handleRevokedAccount() { return _revoked(); }

// Runs as the client's onRevoked callback, set in start(). If a session exists again, the
// revocation concerns an earlier one and nothing is taken down.
async::Future<void> HomeController::_revoked() {
  if (!_mounted || signedIn()) co_return;
  if (WireGuardRuntime::accountOrigin()) {
    const async::Future<void> stopped = WireGuardRuntime::stop();
    co_await stopped;
  }
  // The id is copied, not the index or the pointer: the waits and the removal below can change
  // both.
  const QString rememberedId = current() ? current()->id : QString();
  const Subscription* c = current();
  if (c && c->quillon && wantsConnection()) {
    // Only a tunnel over the account's servers ends with its session; another provider's
    // tunnel keeps running.
    const async::Future<Json> disconnected = NativeVpn::disconnect();
    co_await disconnected;
    const async::Future<void> polled = pollStatus();
    co_await polled;
  }
  _push.dispose();
  // Asked again because the user may have signed in during the waits; the new session's
  // subscription must not be removed.
  if (!_mounted || signedIn()) co_return;
  removeAccountSubscription();
  // With the account at 0 and another subscription selected at 1, that one moves to 0 and is found
  // there by its id, keeping its server. If the account itself was selected, its id is gone and
  // the selection restarts at 0, 0.
  const int at = indexOf(rememberedId);
  if (at >= 0) {
    _selectedSubscription = at;
  } else {
    _selectedSubscription = 0;
    _selectedServer = 0;
  }
  _email.reset();
  _notice = QStringLiteral("Сессия на этом устройстве завершена. Войдите по email, чтобы вернуться.");
  _accountRefreshError.reset();
  const async::Future<void> persisted = persist();
  co_await persisted;
  rebuildAll();
}

// ---- account deletion ----

async::Future<void> HomeController::requestAccountDeletion() { return _requestDeletion(); }

// Unlike the first question, the email code dialog opens inside the guard, so the window stays
// busy until the code is accepted or the dialog is closed.
async::Future<void> HomeController::_requestDeletion() {
  const async::Future<QVariant> asked = ask(
      QStringLiteral("accountConfirm"),
      {{QStringLiteral("title"), QStringLiteral("Удалить аккаунт Quillon?")},
       {QStringLiteral("text"),
        QStringLiteral(
            "Запрос касается аккаунта Quillon и связанных персональных данных на всех устройствах. Сначала отправим код "
            "на email аккаунта. Запрос удаления создаётся только после ввода кода. Затем вы выйдете из аккаунта. Срок "
            "удаления будет показан в подтверждении. Платёжные документы могут сохраняться в объёме, обязательном по "
            "закону. Сторонние подписки у их провайдеров не отменяются. Подписку Apple отмените в разделе «Подписка "
            "Apple» → «Управлять подпиской Apple».")},
       {QStringLiteral("cancel"), QStringLiteral("Отмена")},
       {QStringLiteral("accept"), QStringLiteral("Запросить удаление")}});
  const QVariant answer = co_await asked;
  if (answer.typeId() != QMetaType::Bool || !answer.toBool() || !_mounted) co_return;
  const async::Future<void> done = guard([this] { return _deletionSteps(); });
  co_await done;
}

// Asks the service for a challenge, has the user confirm it by code, and only then removes the
// account from this device. An exception at a request leaves the local account data in place and
// reaches the guard.
async::Future<void> HomeController::_deletionSteps() {
  const async::Future<Json> asked = _env.api->request(QStringLiteral("/account/deletion/confirmation"),
                                                      QStringLiteral("POST"), Json{{"confirm", true}}, true);
  const Json confirmation = co_await asked;
  const QString challenge = textMember(confirmation, "challenge_id").value_or(QString());
  const async::Future<std::optional<Json>> confirmed = confirmDeletionEmail(challenge);
  const std::optional<Json> result = co_await confirmed;
  // No result means the dialog closed without an answer from the service; the session and the
  // subscription are kept.
  if (!result || !_mounted) co_return;
  // Noted before the removal, after which current() would name a different subscription. It
  // decides at the end whether the main tunnel belonged to the account.
  const Subscription* c = current();
  const bool wasAccount = c && c->quillon;
  // Stopped before clear(), while the client can still act for the account.
  if (WireGuardRuntime::accountOrigin()) {
    const async::Future<void> stopped = WireGuardRuntime::stop(_env.api.get());
    co_await stopped;
  }
  const async::Future<void> cleared = _env.api->clear();
  co_await cleared;
  removeAccountSubscription();
  _email.reset();
  _selectedSubscription = 0;
  _selectedServer = 0;
  const async::Future<void> persisted = persist();
  co_await persisted;
  _notice = QStringLiteral("Запрос удаления сохранён. Данные ещё не удалены.") + deadlineText(*result) +
            QStringLiteral(" Подтверждение придёт на email аккаунта.");
  rebuildAll();
  // A tunnel over another provider's subscription is left running.
  if (wasAccount) {
    const async::Future<Json> disconnected = NativeVpn::disconnect();
    co_await disconnected;
    const async::Future<void> polled = pollStatus();
    co_await polled;
  }
  _push.dispose();
}

async::Future<std::optional<Json>> HomeController::confirmDeletionEmail(QString challengeId) {
  return _confirmDeletion(std::move(challengeId));
}

async::Future<std::optional<Json>> HomeController::_confirmDeletion(QString challengeId) {
  // The challenge is captured by value, so each code tried in this form is sent with the same
  // challenge.
  auto* form = new DeletionEmailState([this, challengeId](QString code) { return _submitDeletion(challengeId, code); }, this);
  const async::Future<QVariant> asked = ask(QStringLiteral("deletionEmail"), {{QStringLiteral("state"), QVariant::fromValue<QObject*>(form)}});
  co_await asked;
  // The answer is the service's, as the form received it; a dialog closed otherwise has none.
  const std::optional<Json> answer = form->answer();
  retire(form);
  co_return answer;
}

// The dialog's submit action: its answer goes back to the dialog, which closes with it.
async::Future<Json> HomeController::_submitDeletion(QString challengeId, QString code) {
  // The account's WireGuard tunnel goes down before the code is sent, so a refused code leaves it
  // stopped as well.
  if (WireGuardRuntime::accountOrigin()) {
    const async::Future<void> stopped = WireGuardRuntime::stop(_env.api.get());
    co_await stopped;
  }
  const async::Future<Json> sent = _env.api->request(
      QStringLiteral("/account/deletion"), QStringLiteral("POST"),
      Json{{"confirm", true}, {"challenge_id", toUtf8(challengeId)}, {"code", toUtf8(code)}}, true);
  const Json answer = co_await sent;
  co_return answer;
}

// ---- devices ----

async::Future<void> HomeController::devices() { return _devices(); }

// Loads the list once and hands it to the dialog with a callback for removing a device. A failed
// request throws to the guard and no dialog opens.
async::Future<void> HomeController::_devices() {
  const async::Future<Json> read = _env.api->request(QStringLiteral("/devices"), QStringLiteral("GET"), std::nullopt, true);
  const Json answer = co_await read;
  if (!_mounted) co_return;
  auto list = answer.find("devices");
  // Each device passes through JSON text to become a QVariant the view can read. A reply without a
  // "devices" array shows an empty list, and entries that are not objects are skipped.
  QVariantList rows;
  if (list != answer.end() && list->is_array())
    for (const Json& d : *list)
      if (d.is_object()) rows.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(compactJson(d))).toVariant());
  // The callback holds the client itself and not this controller, so a removal in progress does
  // not depend on the screen.
  const std::shared_ptr<ClientApi> api = _env.api;
  auto* dialog = new DevicesState(rows, [api](QString id) { return revokeDevice(api, std::move(id)); }, this);
  const async::Future<QVariant> shown =
      ask(QStringLiteral("devices"), {{QStringLiteral("state"), QVariant::fromValue<QObject*>(dialog)}});
  co_await shown;
  retire(dialog);
}

// ---- push (nothing is received on this platform) ----

async::Future<void> HomeController::ensurePush(bool force) { return _ensurePush(force); }

async::Future<void> HomeController::_ensurePush(bool force) {
  (void)force;
  // The refresh timer calls this every minute, so a missing session or consent is an ordinary case
  // and ends it quietly.
  if (!_mounted || !_dataConsent || !signedIn()) co_return;
  try {
    const async::Future<void> pushed = _push.initialize();
    co_await pushed;
  } catch (...) {
  }
  rebuild();
}

// ---- the storefront's return ----

void HomeController::openWebPayment(QString uri) {
  // The start time, the expiry and the device are noted before the browser opens; _refreshAccount
  // compares them with later replies to recognise the purchase.
  _checkoutStartedAt = _env.scheduler->now();
  const Subscription* account = accountSubscription();
  _checkoutPreviousExpiry = account ? account->usage.expires : std::nullopt;
  _checkoutDeviceId = _env.api->session() ? textMember(*_env.api->session(), "device_id") : std::nullopt;
  // With no browser there is no purchase to wait for: all three notes are dropped so that a later
  // renewal is not taken for one.
  if (!openInBrowser(QUrl(uri))) {
    _checkoutStartedAt.reset();
    _checkoutPreviousExpiry.reset();
    _checkoutDeviceId.reset();
    throw FormatError(QStringLiteral("Не удалось открыть ") + QString::fromLatin1(settings::kServiceHost) + u'.');
  }
}

// Returns a finished future at once; the texts are cleared by the timer seven seconds later, and
// the refresh that called this does not wait for it.
async::Future<void> HomeController::showPurchaseSuccess(QString title, QString body) {
  // Grows on each call, even when the title and the body are the same as last time.
  ++_successSerial;
  _wireGuardTab = false;
  _successTitle = std::move(title);
  _successBody = std::move(body);
  rebuild();
  _successTimer = _env.scheduler->after(std::chrono::seconds(7), [this] {
    _successTitle.clear();
    _successBody.clear();
    rebuild();
  });
  return async::ready();
}

// ---- what the view invokes ----

void HomeController::openLogin() {
  // The guard would ignore a second action anyway; this check avoids building one.
  if (_busy) return;
  detach(guard([this] { return login(); }));
}

void HomeController::refreshAccess() {
  // Goes in as a manual refresh, so it may ask for consent and it reports a failure on screen.
  if (_busy) return;
  detach(guard([this] { return refreshAccount(true); }));
}

void HomeController::openDevices() {
  if (_busy) return;
  detach(guard([this] { return devices(); }));
}

void HomeController::logout() {
  if (_busy) return;
  detach(guard([this] { return logoutAccount(); }));
}

// Not wrapped in guard: _confirmLogout takes it after the answer, and an outer guard would already
// hold _busy, so the inner one would do nothing.
void HomeController::askLogout() {
  if (_busy) return;
  detach(confirmAccountLogout());
}

// Left outside the guard for the same reason as askLogout: _requestDeletion takes it itself once
// the user agrees.
void HomeController::deleteAccount() {
  if (_busy) return;
  detach(requestAccountDeletion());
}

}  // namespace quillon
