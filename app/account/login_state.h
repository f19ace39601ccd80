#pragma once
// The login page's state and its requests: the e-mail code or link (polled every 6 s), the
// password, and the television device code. The page binds to the properties and calls the
// operations; it closes when finished(true) is emitted, and calls dispose() when it goes.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/api/client_api.h"
#include "app/async/future.h"
#include "app/model/date_time.h"
#include "app/model/json.h"
#include "app/timing/scheduler.h"

namespace quillon {

struct LoginEnvironment {
  std::shared_ptr<ClientApi> api;
  std::shared_ptr<Scheduler> scheduler;
  // The controller's consent check, awaited before anything is sent.
  std::function<async::Future<bool>()> consent;
  QString deviceName;
};

class LoginState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool tvMode READ tvMode CONSTANT)
  Q_PROPERTY(bool passwordMode READ passwordMode NOTIFY changed)
  Q_PROPERTY(bool challengeActive READ challengeActive NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString verificationUri READ verificationUri NOTIFY changed)
  Q_PROPERTY(QString userCode READ userCode NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)

 public:
  LoginState(LoginEnvironment environment, bool tvMode, bool restore, QObject* parent = nullptr);
  ~LoginState() override;

  // initState: television mode starts its code at once (the page calls this after its first frame).
  Q_INVOKABLE void start();
  Q_INVOKABLE void dispose();
  Q_INVOKABLE void switchLoginMethod();
  Q_INVOKABLE void requestCode() { keep(request()); }
  Q_INVOKABLE void verifyCode() { keep(verify(false)); }
  Q_INVOKABLE void signInWithPassword() { keep(loginWithPassword()); }
  Q_INVOKABLE void refreshTv() { keep(startTv()); }

  async::Future<void> request();
  async::Future<void> verify(bool poll);
  async::Future<void> loginWithPassword();
  async::Future<void> startTv();
  async::Future<void> tvPoll();

  QString title() const;
  bool tvMode() const { return _tvMode; }
  bool passwordMode() const { return _passwordMode; }
  bool challengeActive() const { return _challengeId.has_value(); }
  bool loading() const { return _loading; }
  bool verifying() const { return _verifying; }
  bool open() const { return _open; }
  const std::optional<QString>& error() const { return _error; }
  QString errorText() const { return _error.value_or(QString()); }
  QString verificationUri() const { return _verificationUri.value_or(QString()); }
  QString userCode() const { return _userCode.value_or(QString()); }
  const QString& codeVerifier() const { return _codeVerifier; }
  const std::optional<QString>& challengeId() const { return _challengeId; }
  const std::optional<DateTime>& expiresAt() const { return _expiresAt; }
  bool polling() const { return _pollTimer != nullptr; }

  const QString& email() const { return _email; }
  const QString& code() const { return _code; }
  const QString& password() const { return _password; }
  void setEmail(const QString& text);
  // Digits only, at most six: whatever else is typed or pasted is dropped.
  void setCode(const QString& text);
  void setPassword(const QString& text);

 Q_SIGNALS:
  void changed();
  void fieldsChanged();
  // Signed in: the session is saved; the page closes with true.
  void finished(bool signedIn);

 private:
  async::Future<void> _request();
  async::Future<void> _verify(bool poll);
  async::Future<void> _signInWithPassword();
  async::Future<void> _startTv();
  async::Future<void> _tvPoll();
  async::Future<void> signedIn(Json session);
  // A user-started request may go: consent given, the page open, nothing else started
  // meanwhile; then loading is set. The TV code may be renewed while a poll runs.
  async::Future<bool> begin(bool evenWhileVerifying);
  async::Future<void> signInWith(QString path, Json body);
  bool expired() const;
  void stopPolling() { _pollTimer.reset(); }
  void keep(async::Future<void> f);

  LoginEnvironment _env;
  bool _tvMode;
  bool _restore;
  bool _open = true;
  QString _codeVerifier;
  std::optional<QString> _challengeId;
  std::optional<DateTime> _expiresAt;
  std::optional<QString> _error;
  std::optional<Json> _tvRequest;
  std::optional<QString> _verificationUri;
  std::optional<QString> _userCode;
  bool _loading = false;
  bool _verifying = false;
  bool _passwordMode = false;
  bool _pollRunning = false;
  bool _typedAfterPoll = false;
  std::shared_ptr<Timer> _pollTimer;
  QString _email;
  QString _code;
  QString _password;
  // Counted by every user-started request, so a consent answer that arrives late knows
  // whether something else began while it was asked.
  int _started = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace quillon
