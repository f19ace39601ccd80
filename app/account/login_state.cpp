/*
 * Drives three ways to sign in, which all end in signInWith and signedIn: send the credentials,
 * check the tokens, save the session, emit finished. A user-started request first passes begin,
 * which awaits consent and sets _loading; the e-mail and TV flows then store a challenge and start
 * a timer that polls until success or expiry. _loading belongs to user-started work and _verifying
 * to a check in flight, and together they keep requests from overlapping. After each await the
 * coroutines test a shared flag, since the object may be gone.
 */
#include "app/account/login_state.h"

#include "app/account/code_digits.h"
#include "app/errors/errors.h"
#include "app/model/secrets.h"

namespace quillon {

namespace {

constexpr std::chrono::seconds kPollPeriod{6};

// An expires_in of 600 adds 600,000,000 microseconds. A missing or non-numeric value adds zero, so
// the code counts as expired at once.
DateTime plusSeconds(DateTime t, const Json& answer, const char* key) {
  auto it = answer.find(key);
  const double seconds = it != answer.end() && it->is_number() ? it->get<double>() : 0;
  return DateTime{t.micros + int64_t(seconds * 1'000'000)};
}

// Throws when the member is missing or empty, which the callers' catch blocks turn into the page's
// error or, for a poll, into silence.
Json requiredText(const Json& answer, const char* key) {
  const std::optional<QString> text = textMember(answer, key);
  if (!text || text->isEmpty())
    throw ApiError(QStringLiteral("Не удалось получить ответ Quillon. Повторите попытку."), 0);
  return Json(toUtf8(*text));
}

}  // namespace

// The verifier is made once per object, so every code requested from this page is tied to the same
// secret.
LoginState::LoginState(LoginEnvironment environment, bool tvMode, bool restore, QObject* parent)
    : QObject(parent), _env(std::move(environment)), _tvMode(tvMode), _restore(restore), _codeVerifier(randomSecret()) {}

LoginState::~LoginState() {
  *_alive = false;
  _pollTimer.reset();
}

void LoginState::keep(async::Future<void> f) {
  // Every operation reports its own failures on the page; nothing is left to throw.
  (void)f;
}

QString LoginState::title() const {
  if (_tvMode) return QStringLiteral("Подключить TV");
  return _restore ? QStringLiteral("Войти в Quillon") : QStringLiteral("Получить доступ Quillon");
}

void LoginState::start() {
  if (_tvMode) keep(startTv());
}

// The object lives on after this; clearing _open makes requests still in flight drop their result
// instead of starting a timer or keeping a session.
void LoginState::dispose() {
  _open = false;
  stopPolling();
}

void LoginState::setEmail(const QString& text) {
  if (text == _email) return;
  _email = text;
  Q_EMIT fieldsChanged();
}

void LoginState::setCode(const QString& text) {
  const QString digits = codeDigits(text);
  if (digits == _code && digits == text) return;
  _code = digits;
  Q_EMIT fieldsChanged();
}

void LoginState::setPassword(const QString& text) {
  if (text == _password) return;
  _password = text;
  Q_EMIT fieldsChanged();
}

void LoginState::switchLoginMethod() {
  // Refused while a request runs, because its answer would arrive for a challenge that has been
  // cleared here.
  if (_loading || _verifying) return;
  stopPolling();
  _passwordMode = !_passwordMode;
  _challengeId.reset();
  _expiresAt.reset();
  _error.reset();
  _code.clear();
  _password.clear();
  Q_EMIT fieldsChanged();
  Q_EMIT changed();
}

// Without a known end nothing is expired; at the exact end it already is.
bool LoginState::expired() const { return _expiresAt && _env.scheduler->now() >= *_expiresAt; }

async::Future<void> LoginState::signedIn(Json session) {
  const auto alive = _alive;
  // Only a session with its tokens is kept: anything else would read as signed in and fail
  // at every later call.
  if (!session.is_object()) requiredText(Json::object(), "access_token");
  // Runs before the save, so a partial answer throws and leaves the stored session untouched.
  for (const char* key : {"access_token", "refresh_token", "device_id"}) requiredText(session, key);
  const async::Future<void> saved = _env.api->save(std::move(session));
  co_await saved;
  if (!*alive) co_return;
  // Polling stops after the save has succeeded; if saving throws, the timer keeps running and the
  // next tick may try again.
  stopPolling();
  _password.clear();
  Q_EMIT fieldsChanged();
  if (_open) Q_EMIT finished(true);
}

// ---- the e-mail code or link ----

async::Future<void> LoginState::request() {
  if (_loading || _verifying) return async::ready();
  return _request();
}

async::Future<bool> LoginState::begin(bool evenWhileVerifying) {
  const auto alive = _alive;
  // Numbers this attempt. If two presses wait for consent as 1 and 2, the first finds _started at
  // 2 and gives up, and the second goes on.
  const int started = ++_started;
  const async::Future<bool> consent = _env.consent();
  const bool agreed = co_await consent;
  if (!*alive || !agreed || !_open || started != _started || _loading || (_verifying && !evenWhileVerifying)) co_return false;
  // On true the caller owns _loading and must clear it on its way out; on false it was not set
  // here and must be left alone.
  _loading = true;
  _error.reset();
  Q_EMIT changed();
  co_return true;
}

async::Future<void> LoginState::signInWith(QString path, Json body) {
  const auto alive = _alive;
  const async::Future<Json> sent = _env.api->request(path, QStringLiteral("POST"), std::move(body));
  Json session = co_await sent;
  // A page closed meanwhile keeps nothing: its sign-in was abandoned.
  if (!*alive || !_open) co_return;
  const async::Future<void> saved = signedIn(std::move(session));
  co_await saved;
}

async::Future<void> LoginState::_request() {
  const auto alive = _alive;
  const async::Future<bool> began = begin(false);
  const bool going = co_await began;
  if (!going || !*alive) co_return;
  try {
    const async::Future<QString> installation = _env.api->installationId();
    const QString installationId = co_await installation;
    if (!*alive) co_return;
    // The digest of the verifier goes out now and the verifier itself with the check, so the
    // service can match the two.
    const Json body = {{"email", toUtf8(_email.trimmed())},
                       {"code_challenge", toUtf8(digest(_codeVerifier))},
                       {"device_name", toUtf8(_env.deviceName)},
                       {"installation_id", toUtf8(installationId)}};
    const async::Future<Json> sent = _env.api->request(QStringLiteral("/auth/email/request"), QStringLiteral("POST"), body);
    const Json answer = co_await sent;
    if (!*alive) co_return;
    const Json challenge = requiredText(answer, "challenge_id");
    _challengeId = fromUtf8(challenge.get<std::string>());
    _expiresAt = plusSeconds(_env.scheduler->now(), answer, "expires_in");
    // A page closed during the request must not start polling.
    if (_open) {
      _pollTimer = _env.scheduler->every(kPollPeriod, [this] { keep(verify(true)); });
    }
  } catch (...) {
    if (!*alive) co_return;
    _error = userError(std::current_exception());
  }
  _loading = false;
  Q_EMIT changed();
}

async::Future<void> LoginState::verify(bool poll) {
  if (!poll && _verifying && _pollRunning && !_loading) {
    // The press is kept for when the poll in flight has answered: it is not lost.
    _typedAfterPoll = true;
    return async::ready();
  }
  // A poll may pass while _loading is set, a press may not; neither runs beside another check or
  // without a challenge.
  if (_verifying || !_challengeId) return async::ready();
  if (!poll && _loading) return async::ready();
  if (expired()) {
    // An expired challenge is answered here: the service would only refuse it.
    stopPolling();
    _error = QStringLiteral("Код истёк. Запросите новое письмо.");
    Q_EMIT changed();
    return async::ready();
  }
  return _verify(poll);
}

async::Future<void> LoginState::_verify(bool poll) {
  const auto alive = _alive;
  _verifying = true;
  // Tells verify whether the check in flight is a poll, the one case in which a press is
  // remembered rather than dropped.
  _pollRunning = poll;
  if (!poll) _loading = true;
  Q_EMIT changed();
  try {
    // A poll sends the word "poll" in place of a code, which asks whether the link was opened
    // without using what is typed.
    const Json body = {{"challenge_id", toUtf8(*_challengeId)},
                       {"code_verifier", toUtf8(_codeVerifier)},
                       {"code", poll ? std::string("poll") : toUtf8(_code.trimmed())}};
    const async::Future<void> done = signInWith(QStringLiteral("/auth/email/verify"), body);
    co_await done;
    if (!*alive) co_return;
  } catch (...) {
    if (!*alive) co_return;
    // A failed poll stays silent, as the next tick asks again.
    if (!poll) _error = userError(std::current_exception());
  }
  _verifying = false;
  _pollRunning = false;
  // A poll leaves _loading alone: a new request may have set it meanwhile.
  if (!poll) _loading = false;
  Q_EMIT changed();
  if (poll && _typedAfterPoll) {
    // Cleared before the call so that the press is replayed once; verify tests expiry again, since
    // the code may have run out during the poll.
    _typedAfterPoll = false;
    if (_open) keep(verify(false));
  }
}

// ---- the password ----

async::Future<void> LoginState::loginWithPassword() {
  if (_loading || _verifying) return async::ready();
  return _signInWithPassword();
}

async::Future<void> LoginState::_signInWithPassword() {
  const auto alive = _alive;
  const async::Future<bool> began = begin(false);
  const bool going = co_await began;
  if (!going || !*alive) co_return;
  try {
    const async::Future<QString> installation = _env.api->installationId();
    const QString installationId = co_await installation;
    if (!*alive) co_return;
    // The e-mail is trimmed but the password goes as typed, since spaces can be part of it.
    const Json body = {{"email", toUtf8(_email.trimmed())},
                       {"password", toUtf8(_password)},
                       {"device_name", toUtf8(_env.deviceName)},
                       {"installation_id", toUtf8(installationId)}};
    const async::Future<void> done = signInWith(QStringLiteral("/auth/password"), body);
    co_await done;
    if (!*alive) co_return;
  } catch (...) {
    if (!*alive) co_return;
    _error = userError(std::current_exception());
  }
  _loading = false;
  Q_EMIT changed();
}

// ---- the television code ----

async::Future<void> LoginState::startTv() { return _startTv(); }

async::Future<void> LoginState::_startTv() {
  const auto alive = _alive;
  // Passing true lets a new QR code be requested during a poll, which would otherwise block it.
  const async::Future<bool> began = begin(true);
  const bool going = co_await began;
  if (!going || !*alive) co_return;
  try {
    const async::Future<QString> installation = _env.api->installationId();
    const QString installationId = co_await installation;
    if (!*alive) co_return;
    const async::Future<Json> sent = _env.api->request(QStringLiteral("/tv/request"), QStringLiteral("POST"),
                                                       Json{{"installation_id", toUtf8(installationId)}});
    const Json answer = co_await sent;
    if (!*alive) co_return;
    // Both members are checked before the request is stored, so _tvPoll can rely on them and a bad
    // answer leaves the previous request in place.
    requiredText(answer, "device_code");
    requiredText(answer, "device_secret");
    _tvRequest = answer;
    _verificationUri = textMember(answer, "verification_uri");
    _userCode = textMember(answer, "user_code");
    _expiresAt = plusSeconds(_env.scheduler->now(), answer, "expires_in");
    if (_open) _pollTimer = _env.scheduler->every(kPollPeriod, [this] { keep(tvPoll()); });
  } catch (...) {
    if (!*alive) co_return;
    _error = userError(std::current_exception());
  }
  _loading = false;
  Q_EMIT changed();
}

async::Future<void> LoginState::tvPoll() {
  // Skips a tick while the previous poll is unanswered, so slow replies don't pile up.
  if (_verifying || !_tvRequest) return async::ready();
  if (expired()) {
    stopPolling();
    _error = QStringLiteral("Код истёк. Обновите QR-код.");
    Q_EMIT changed();
    return async::ready();
  }
  return _tvPoll();
}

async::Future<void> LoginState::_tvPoll() {
  const auto alive = _alive;
  _verifying = true;
  Q_EMIT changed();
  try {
    const Json body = {{"device_code", (*_tvRequest)["device_code"]}, {"device_secret", (*_tvRequest)["device_secret"]}};
    const async::Future<void> done = signInWith(QStringLiteral("/tv/token"), body);
    co_await done;
    if (!*alive) co_return;
  } catch (...) {
    // Failures are not shown; polling goes on until sign-in or expiry.
    if (!*alive) co_return;
  }
  _verifying = false;
  Q_EMIT changed();
}

}  // namespace quillon
