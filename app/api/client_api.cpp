/*
 * Performs the service calls, holds the current session in memory and mirrors it to secure
 * storage. An authenticated call that meets a 401 joins one shared refresh and is repeated once,
 * provided the session still belongs to the same device. Since a save, clear or logout may happen
 * during any co_await, sessions are compared again after the waits. _generation decides which of
 * several overlapping saves and clears wins, and the session's storage changes are queued through
 * _write.
 */
#include "app/api/client_api.h"

#include <QRegularExpression>

#include "app/api/api_errors.h"
#include "app/model/secrets.h"
#include "app/model/uri.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

bool isUrlSafeSecret(const std::optional<QString>& text) {
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  return text && form.match(*text).hasMatch();
}

bool nonEmptyText(const Json& object, const char* key) {
  auto text = textMember(object, key);
  return text && !text->isEmpty();
}

std::optional<QString> member(const Session& s, const char* key) {
  return s ? textMember(*s, key) : std::nullopt;
}

// Needs the ending state as well as the code. apiErrorFor keeps that state for the refresh and
// reconcile paths alone, so a 401 from another call does not count as the session's end.
bool endsSession(const ApiError& e) {
  return e.statusCode() == 401 && e.error() == u"unauthorized" &&
         (e.sessionState() == u"revoked" || e.sessionState() == u"expired");
}

}  // namespace

ControlCall ClientApi::defaultControl() {
  return [](QString path, QString method, std::optional<Json> body, std::optional<QString> token) {
    return NativeVpn::control(std::move(path), std::move(method), std::move(body), std::move(token));
  };
}

ClientApi::ClientApi(std::shared_ptr<SecureStorage> storage, ControlCall control)
    : _storage(std::move(storage)), _control(std::move(control)) {}

async::Future<Json> ClientApi::request(QString path, QString method, std::optional<Json> body, bool authenticated,
                                       bool retry) {
  // Kept out of a conditional expression: GCC 12 mishandles such temporaries in coroutines.
  Session used;
  // Held from before the call, so that a 401 is matched with the session that was sent, not with
  // one that arrived during the wait.
  if (authenticated) used = _session;
  const std::optional<QString> token = member(used, "access_token");
  const async::Future<HttpResponse> answered = _control(path, method, body, token);
  HttpResponse response = co_await answered;

  // The repeat runs with retry off, so a second 401 becomes an error instead of another refresh.
  if (response.statusCode == 401 && authenticated && retry && _session) {
    const async::Future<Json> again = afterUnauthorized(path, method, body, used, token);
    Json repeated = co_await again;
    co_return repeated;
  }

  // An empty body counts as an empty object, so an answer without content succeeds. A body that is
  // not a JSON object is an error whatever the status.
  Json object = Json::object();
  if (!response.body.isEmpty()) {
    auto parsed = parseJson(std::string_view(response.body.constData(), size_t(response.body.size())));
    if (!parsed || !parsed->is_object())
      throw ApiError(QStringLiteral("Не удалось получить ответ Quillon. Повторите попытку."), response.statusCode);
    object = std::move(*parsed);
  }
  if (response.statusCode < 400) co_return object;
  throw apiErrorFor(path, response.statusCode, object);
}

// A 401 with a session: renew the tokens once (shared with every call that meets a 401
// meanwhile) and repeat the call, unless the session changed under it.
async::Future<Json> ClientApi::afterUnauthorized(QString path, QString method, std::optional<Json> body, Session used,
                                                 std::optional<QString> token) {
  // Repeating the call with another device's tokens would act for the wrong session, so this is
  // checked before the refresh and again after it.
  if (!isCurrentDeviceSession(used)) throw accountChanged();
  // A different token means the renewal has already happened. Two calls sent with token A both get
  // 401: the first renews to B, and the second, answered later, finds B and repeats at once.
  if (member(_session, "access_token") == token) {
    const async::Future<void> refreshed = awaitRefresh();
    co_await refreshed;
  }
  if (!isCurrentDeviceSession(used)) throw accountChanged();
  const async::Future<Json> again = request(path, method, body, true, false);
  Json repeated = co_await again;
  co_return repeated;
}

async::Future<void> ClientApi::awaitRefresh() {
  // The first caller starts the refresh and the others wait on the same future, so one refresh
  // token is not sent by several refreshes at a time.
  if (!_refreshing) _refreshing = _refresh();
  const async::Future<void> refreshing = *_refreshing;
  try {
    co_await refreshing;
  } catch (...) {
    // Each waiter passes here in turn. The first empties the slot, and a newer refresh may already
    // fill it, so only the future that was waited on is dropped.
    if (_refreshing && _refreshing->sameAs(refreshing)) _refreshing.reset();
    throw;
  }
  if (_refreshing && _refreshing->sameAs(refreshing)) _refreshing.reset();
}

async::Future<void> ClientApi::_refresh() {
  const Session s = _session;
  if (!s) throw ApiError(QStringLiteral("Войдите заново"), 401);
  // co_await is not allowed inside a catch handler, so the exception is carried out of the block
  // and dealt with below.
  std::exception_ptr failure;
  try {
    const QString fingerprint = digest(member(s, "refresh_token").value_or(QString()));
    // An unfinished refresh of the same token keeps its request id, also across restarts,
    // so that the service can recognise a repeat.
    QString requestId;
    const auto reading = _storage->read(QStringLiteral("pending-refresh"));
    const std::optional<QString> pending = co_await reading;
    if (pending) {
      const auto stored = parseJson(toUtf8(*pending));
      if (stored && stored->is_object() && textMember(*stored, "fingerprint") == fingerprint)
        requestId = textMember(*stored, "request_id").value_or(QString());
    }
    if (requestId.isEmpty()) requestId = randomSecret();

    // Recorded before the call goes out: written later, an app stopped in mid-call would come back
    // with a new request id.
    const async::Future<void> recorded =
        _write([this, s, fingerprint, requestId] { return writePendingRefresh(s, fingerprint, requestId); });
    co_await recorded;
    if (_session != s) throw accountChanged();

    const async::Future<Json> answered = refreshedSession(s, requestId);
    Json fresh = co_await answered;

    if (_session != s) throw accountChanged();
    // The answer must name the same device and bring both tokens; saving less would replace the
    // session with one that cannot be used or renewed.
    if (textMember(fresh, "device_id") != member(s, "device_id") || !nonEmptyText(fresh, "access_token") ||
        !nonEmptyText(fresh, "refresh_token"))
      throw ApiError(QStringLiteral("Не удалось обновить вход. Повторите попытку."), 0);

    const Session renewed = std::make_shared<const Json>(std::move(fresh));
    const async::Future<void> saved = _save(renewed);
    co_await saved;
    // _save keeps the old pointer when a later save or clear has won, so a mismatch means this
    // renewal was overtaken.
    if (_session != renewed) throw accountChanged();
    // Dropped only after the renewed session is stored; until then a restart may still need the
    // request id.
    const async::Future<void> dropped = _write([this, renewed] { return dropPendingRefresh(renewed); });
    co_await dropped;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const async::Future<void> handled = afterRefreshFailure(s, failure);
    co_await handled;
    std::rethrow_exception(failure);
  }
}

// "/auth/refresh", and "/auth/reconcile" once when the service does not know the refresh
// token but the session did not end.
async::Future<Json> ClientApi::refreshedSession(Session s, QString requestId) {
  std::exception_ptr refused;
  try {
    Json body = {{"refresh_token", toUtf8(member(s, "refresh_token").value_or(QString()))},
                 {"request_id", toUtf8(requestId)}};
    // Sent unauthenticated, so a 401 comes straight back as an error. An authenticated call would
    // wait for the very refresh it is part of.
    const async::Future<Json> answered = request(QStringLiteral("/auth/refresh"), QStringLiteral("POST"), std::move(body), false);
    Json fresh = co_await answered;
    co_return fresh;
  } catch (const ApiError& e) {
    if (!(e.statusCode() == 401 && e.error() == u"unauthorized" && !e.sessionState() && _session == s)) throw;
    refused = std::current_exception();
  }
  const auto reading = _storage->read(QStringLiteral("installation-id"));
  const std::optional<QString> installation = co_await reading;
  const std::optional<QString> device = member(s, "device_id");
  // Without both ids in the expected form nothing can be reconciled, and the refusal of the
  // refresh is reported instead.
  if (!isUrlSafeSecret(installation) || !isUrlSafeSecret(device)) std::rethrow_exception(refused);
  Json body = {{"device_id", toUtf8(*device)}, {"installation_id", toUtf8(*installation)}, {"request_id", toUtf8(requestId)}};
  const async::Future<Json> answered = request(QStringLiteral("/auth/reconcile"), QStringLiteral("POST"), std::move(body), false);
  Json fresh = co_await answered;
  co_return fresh;
}

async::Future<void> ClientApi::afterRefreshFailure(Session s, std::exception_ptr failure) {
  bool ended = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    // A time-out or server error leaves the sign-in alone, and so does the end of a session that
    // has since been replaced.
    ended = endsSession(e) && _session == s;
  } catch (...) {
  }
  if (!ended) co_return;
  const async::Future<void> cleared = clear();
  co_await cleared;
  if (onRevoked) {
    // The handler's own trouble must not hide why the session ended.
    try {
      const async::Future<void> handled = onRevoked();
      co_await handled;
    } catch (...) {
    }
  }
}

async::Future<void> ClientApi::writePendingRefresh(Session expected, QString fingerprint, QString requestId) {
  // Checked when the queued write runs, not when it was requested, because the session may change
  // in between.
  if (_session != expected) throw accountChanged();
  Json record = {{"fingerprint", toUtf8(fingerprint)}, {"request_id", toUtf8(requestId)}};
  const async::Future<void> written = _storage->write(QStringLiteral("pending-refresh"), fromUtf8(compactJson(record)));
  co_await written;
}

async::Future<void> ClientApi::dropPendingRefresh(Session expected) {
  if (_session != expected) co_return;
  const async::Future<void> removed = _storage->remove(QStringLiteral("pending-refresh"));
  co_await removed;
}

async::Future<void> ClientApi::save(Json session) { return _save(std::make_shared<const Json>(std::move(session))); }

async::Future<void> ClientApi::_save(Session fresh) {
  const std::optional<QString> previousDevice = member(_session, "device_id");
  // Each save and clear takes a new number. If a save holds 5 and a clear takes 6 during its
  // write, 5 is no longer current and the session stays empty.
  const int generation = ++_generation;
  const async::Future<void> written =
      _write([this, fresh, previousDevice, generation] { return writeSession(fresh, previousDevice, generation); });
  co_await written;
  // A later save or clear has won meanwhile: this one changes nothing.
  if (_generation == generation) _session = fresh;
}

async::Future<void> ClientApi::writeSession(Session fresh, std::optional<QString> previousDevice, int generation) {
  if (_generation != generation) co_return;
  // Another device's session must not inherit this device's WireGuard records.
  if (member(fresh, "device_id") != previousDevice) {
    const async::Future<void> removed = _storage->remove(QStringLiteral("wireguard-account-v1"));
    co_await removed;
  }
  const async::Future<void> written = _storage->write(QStringLiteral("session"), fromUtf8(compactJson(*fresh)));
  co_await written;
}

// Memory is emptied at once, before the returned future completes. The new generation keeps a save
// or load still in progress from putting the session back.
async::Future<void> ClientApi::clear() {
  ++_generation;
  _session = nullptr;
  return _write([this] { return removeSessionKeys(); });
}

async::Future<void> ClientApi::removeSessionKeys() {
  for (const char* key : {"session", "pending-refresh", "wireguard-account-v1"}) {
    const async::Future<void> removed = _storage->remove(QString::fromLatin1(key));
    co_await removed;
  }
}

async::Future<void> ClientApi::load() {
  // Taken before the waits, so that what was read is discarded if a save or clear came meanwhile.
  // Waiting for the queue to go idle avoids reading a value that is about to be replaced.
  const int generation = _generation;
  const async::Future<void> idle = _writes.idle();
  co_await idle;
  const auto reading = _storage->read(QStringLiteral("session"));
  const std::optional<QString> stored = co_await reading;
  if (_generation != generation || !stored) co_return;
  auto parsed = parseJson(toUtf8(*stored));
  if (parsed && parsed->is_object()) _session = std::make_shared<const Json>(std::move(*parsed));
}

async::Future<void> ClientApi::logout() {
  const Session s = _session;
  if (s) {
    std::exception_ptr failure;
    try {
      const QString device = percentEncode(member(s, "device_id").value_or(QString()), "");
      const async::Future<Json> removed = request(QStringLiteral("/devices/") + device, QStringLiteral("DELETE"), std::nullopt, true);
      co_await removed;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A failed removal still signs out locally and then reports the failure. A refresh during
      // the call replaces the session object but keeps the device, so that session is cleared too.
      if (!(_session != s && !isCurrentDeviceSession(s))) {
        const async::Future<void> cleared = clear();
        co_await cleared;
      }
      std::rethrow_exception(failure);
    }
  }
  // Someone signed in with another device meanwhile: that session stays.
  if (_session != s && !isCurrentDeviceSession(s)) co_return;
  const async::Future<void> cleared = clear();
  co_await cleared;
}

// A renewed session is a new object with the same device_id and still matches. Without a
// device_id, only the identical object does.
bool ClientApi::isCurrentDeviceSession(const Session& x) const {
  if (!_session || !x) return false;
  if (x == _session) return true;
  const auto device = textMember(*x, "device_id");
  if (!device) return false;
  return device == member(_session, "device_id");
}

// Keeping the future lets simultaneous callers share one load; separate loads could each create
// and store a different id.
async::Future<QString> ClientApi::installationId() {
  // A failed load is not kept: the next call tries the storage again.
  if (!_installation || _installation->failed()) _installation = _loadInstallation();
  return *_installation;
}

async::Future<QString> ClientApi::_loadInstallation() {
  const auto reading = _storage->read(QStringLiteral("installation-id"));
  const std::optional<QString> stored = co_await reading;
  if (isUrlSafeSecret(stored)) co_return *stored;
  const QString fresh = randomSecret();
  const async::Future<void> written = _storage->write(QStringLiteral("installation-id"), fresh);
  // The new id is handed out only after it is stored, so a failed write yields an error rather
  // than an id lost at the next start.
  co_await written;
  co_return fresh;
}

}  // namespace quillon
