#pragma once
// The state of the home screen and everything it does: subscriptions and the server
// selection, the VLESS tunnel's state mirrored from the engine, the kill-switch and consent
// settings, the periodic work (the 2-second status poll, the 60-second refresh), the guard
// that runs one user action at a time, and the tray mirror. QML views bind to its
// properties and call its invokable operations; dialogs it needs answered are requested
// through dialogRequested and answered with answerDialog.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/api/client_api.h"
#include "app/app_updates.h"
#include "app/async/future.h"
#include "app/connection_help.h"
#include "app/channel/method_port.h"
#include "app/latency/server_latency.h"
#include "app/model/json.h"
#include "app/model/node.h"
#include "app/model/subscription.h"
#include "app/push.h"
#include "app/storage/secure_storage.h"
#include "app/timing/scheduler.h"

namespace quillon {

inline constexpr char kSubscriptionsKey[] = "subscriptions";
inline constexpr char kServerSelectionKey[] = "server-selection";
inline constexpr char kKillKey[] = "kill";
inline constexpr char kConsentKey[] = "vpn-data-consent";

using SubscriptionRef = std::shared_ptr<const Subscription>;

// What the controller is built on; platform() wires the real ones.
struct HomeEnvironment {
  std::shared_ptr<SecureStorage> storage;
  std::shared_ptr<ClientApi> api;
  std::shared_ptr<Scheduler> scheduler;
  std::function<std::shared_ptr<ServerLatency>()> makeLatency;
  std::function<std::shared_ptr<AppUpdates>()> makeUpdates;
  std::function<async::Future<Subscription>(QString address, std::optional<Subscription> previous)> download;
  std::shared_ptr<MethodPort> tray;        // none: the shell has no tray channel
  std::shared_ptr<MethodPort> vpnChannel;  // none: "isTv" and "notify" are not served
  bool desktop = true;                     // the platform has a desktop tray

  static HomeEnvironment platform(std::shared_ptr<MethodPort> tray);
};

class HomeController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(QString status READ status NOTIFY stateChanged)
  Q_PROPERTY(QString networkReason READ networkReasonText NOTIFY stateChanged)
  Q_PROPERTY(QString message READ messageText NOTIFY stateChanged)
  Q_PROPERTY(QString notice READ noticeText NOTIFY stateChanged)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY stateChanged)
  Q_PROPERTY(bool dataConsent READ dataConsent NOTIFY stateChanged)
  Q_PROPERTY(bool wireGuardTab READ wireGuardTab WRITE setWireGuardTab NOTIFY stateChanged)
  Q_PROPERTY(bool trayAvailable READ trayAvailableFlag NOTIFY stateChanged)
  Q_PROPERTY(bool trayCommandRunning READ trayCommandRunning NOTIFY stateChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
  Q_PROPERTY(bool wantsConnection READ wantsConnection NOTIFY stateChanged)
  Q_PROPERTY(bool transitional READ transitional NOTIFY stateChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY stateChanged)
  Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY stateChanged)
  Q_PROPERTY(QString panelTitle READ panelTitle NOTIFY stateChanged)
  Q_PROPERTY(QString panelSubtitle READ panelSubtitle NOTIFY stateChanged)
  Q_PROPERTY(QString powerLabel READ powerLabel NOTIFY stateChanged)
  Q_PROPERTY(QString troubleLabel READ troubleLabel NOTIFY stateChanged)
  Q_PROPERTY(QString accessText READ accessText NOTIFY stateChanged)
  // The access card's main button: a plan (offerVless), or WireGuard (switchToWireGuard).
  Q_PROPERTY(bool offerVless READ offerVless NOTIFY stateChanged)
  Q_PROPERTY(bool switchToWireGuard READ switchToWireGuard NOTIFY stateChanged)
  Q_PROPERTY(QVariantMap signInCard READ signInCard NOTIFY stateChanged)
  Q_PROPERTY(QString accountLine READ accountLine NOTIFY stateChanged)
  Q_PROPERTY(QString footer READ footer NOTIFY stateChanged)
  Q_PROPERTY(QVariantList subscriptions READ subscriptionCards NOTIFY subscriptionsChanged)
  Q_PROPERTY(int selectedSubscription READ selectedSubscriptionIndex NOTIFY subscriptionsChanged)
  Q_PROPERTY(int selectedServer READ selectedServerIndex NOTIFY subscriptionsChanged)
  Q_PROPERTY(QString serviceAddress READ serviceAddress CONSTANT)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(bool loginAvailable READ loginAvailable CONSTANT)
  Q_PROPERTY(QString successTitle READ successTitle NOTIFY stateChanged)
  Q_PROPERTY(QString successBody READ successBody NOTIFY stateChanged)

 public:
  explicit HomeController(HomeEnvironment environment, QObject* parent = nullptr);
  ~HomeController() override;

  // Start-up (initState): listeners, the tray handler, then init, which runs on.
  void start();
  async::Future<void> init();
  // Stops timers and listeners; the tunnel is not touched.
  Q_INVOKABLE void dispose();
  // The window came back to the foreground.
  Q_INVOKABLE void resumed();

  async::Future<void> persist();
  // Runs action with the busy flag set and its failure shown in the banner; dropped while
  // another guarded action runs.
  async::Future<void> guard(std::function<async::Future<void>()> action);
  async::Future<bool> ensureDataConsent();
  async::Future<void> toggle(std::optional<bool> start = std::nullopt);
  async::Future<void> selectServer(int subscription, int server);
  async::Future<void> pollStatus();
  async::Future<void> pollWireGuardStatus();
  async::Future<void> showSubscriptionFailure(SubscriptionRef subscription);
  async::Future<void> connectionHelp();
  async::Future<void> updateTray();
  async::Future<QVariant> handleTrayCommand(QString method);

  // Subscriptions: adding, removal, refresh and latency of their servers.
  async::Future<void> add(QString text);
  async::Future<void> addDialog();
  async::Future<void> removeSubscription(int index);
  async::Future<void> refreshLinkedSubscription(SubscriptionRef subscription, bool manual = false);
  async::Future<void> retrySubscriptionRefreshes();
  async::Future<void> refreshAll();
  async::Future<void> measureSubscription(SubscriptionRef subscription);
  void replaceSubscription(int index, Subscription fresh);
  Q_INVOKABLE void receiveConnectLink(QString uri);
  async::Future<void> importConnectLinks();

  // The account's own operations (home_account.cpp): the refresh from "/me", sign-in through
  // the login page, logout, a revoked session, devices and the deletion request.
  async::Future<void> refreshAccount(bool manual = false, bool fromPush = false);
  async::Future<void> login(bool emailOnly = false);
  async::Future<void> confirmAccountLogout();
  async::Future<void> logoutAccount();
  async::Future<void> handleRevokedAccount();
  async::Future<void> requestAccountDeletion();
  async::Future<std::optional<Json>> confirmDeletionEmail(QString challengeId);
  async::Future<void> devices();
  async::Future<void> ensurePush(bool force = false);
  // The storefront's hand-off to the site; the next refreshes look for the purchase.
  void openWebPayment(QString uri);
  async::Future<void> showPurchaseSuccess(QString title, QString body);
  // Television mode of the login page even where "isTv" is not served (tests, a TV shell).
  void forceTv(bool on) { _isTv = on; }

  // What the view invokes: each runs its operation (inside guard where the screen says so).
  Q_INVOKABLE void pressPower();
  Q_INVOKABLE void pickServer(int subscription, int server);
  Q_INVOKABLE void toggleExpanded(int subscription);
  Q_INVOKABLE void measure(int subscription);
  Q_INVOKABLE void refreshCard(int subscription);
  Q_INVOKABLE void closeCard(int subscription);
  Q_INVOKABLE void openAddDialog();
  Q_INVOKABLE void pullToRefresh();
  Q_INVOKABLE void openConnectionHelp();
  Q_INVOKABLE void dismissMessage();
  // The settings sheet's switch; false when the switch must not move.
  Q_INVOKABLE bool changeKillSwitch(bool on);
  Q_INVOKABLE void answerDialog(int id, QVariant answer);
  Q_INVOKABLE void openLogin();
  Q_INVOKABLE void refreshAccess();
  Q_INVOKABLE void openDevices();
  Q_INVOKABLE void logout();
  Q_INVOKABLE void askLogout();
  Q_INVOKABLE void deleteAccount();
  // The clipboard's plain text (empty when it holds none), for the import dialog.
  Q_INVOKABLE QString clipboardText() const;
  // The licences page's text, read when the page asks for it.
  Q_INVOKABLE QString licenceNotices() const;
  bool loginAvailable() const { return true; }

  // State as the view and the tests read it.
  bool ready() const { return _ready; }
  bool busy() const { return _busy; }
  const QString& status() const { return _status; }
  const std::optional<QString>& networkReason() const { return _networkReason; }
  const std::optional<QString>& statusError() const { return _statusError; }
  const std::optional<QString>& message() const { return _message; }
  const std::optional<QString>& notice() const { return _notice; }
  QString networkReasonText() const { return _networkReason.value_or(QString()); }
  QString messageText() const { return _message.value_or(QString()); }
  QString noticeText() const { return _notice.value_or(QString()); }
  bool killSwitch() const { return _killSwitch; }
  bool dataConsent() const { return _dataConsent; }
  bool isTv() const { return _isTv; }
  bool wireGuardTab() const { return _wireGuardTab; }
  void setWireGuardTab(bool on);
  std::optional<bool> trayAvailable() const { return _trayAvailable; }
  bool trayAvailableFlag() const { return _trayAvailable.value_or(false); }
  bool trayCommandRunning() const { return _trayCommandRunning; }
  const std::optional<QVariantMap>& lastTrayState() const { return _lastTrayState; }
  const std::set<QString>& failureAlerted() const { return _failureAlerted; }
  const std::vector<SubscriptionRef>& subscriptions() const { return _subscriptions; }
  int selectedSubscriptionIndex() const { return _selectedSubscription; }
  int selectedServerIndex() const { return _selectedServer; }
  const std::map<QString, Node>& selectedNodes() const { return _selectedNodes; }
  const std::optional<QString>& wireGuardStatus() const { return _wireGuardStatus; }
  const std::optional<QString>& email() const { return _email; }
  bool accountDataSaved() const { return _accountDataSaved; }
  bool refreshingAccount() const { return _refreshingAccount; }
  const std::optional<QString>& accountRefreshError() const { return _accountRefreshError; }
  const QString& successTitle() const { return _successTitle; }
  const QString& successBody() const { return _successBody; }
  int successSerial() const { return _successSerial; }
  ClientApi& api() const { return *_env.api; }
  ServerLatency* latency() const { return _latency.get(); }
  AppUpdates* updates() const { return _updates.get(); }

  // Derived values, evaluated on each use.
  const Subscription* current() const;
  // The selected server of s: its node at the clamped selection; none without servers.
  const Node* selectedNodeOf(const Subscription& s) const;
  bool wantsConnection() const;
  bool connected() const { return _status == u"connected"; }
  bool transitional() const;
  bool wireGuardRunning() const;
  bool wireGuardConnected() const { return _wireGuardStatus == QStringLiteral("connected"); }
  bool signedIn() const { return _env.api && _env.api->session() != nullptr; }
  const Subscription* accountSubscription() const;
  bool hasSavedAccount() const { return accountSubscription() != nullptr; }
  Json accountCapabilities() const;
  bool canPurchaseAccess() const;
  bool powerEnabled() const { return !_busy && !_trayCommandRunning; }

  // Texts of the screen (the home screen's rules).
  QString panelTitle() const;
  QString panelSubtitle() const;
  QString powerLabel() const;
  QString troubleLabel() const;  // empty: no trouble button
  QString accessText() const;    // empty: no access card
  bool offerVless() const;
  bool switchToWireGuard() const;
  QVariantMap signInCard() const;  // empty: signed in
  QString accountLine() const;
  QString footer() const;
  // "https://" + the service host, for the privacy page and the site.
  QString serviceAddress() const;
  QString versionLine() const;
  QVariantList subscriptionCards() const;
  // The tray's six entries for the present state.
  QVariantMap trayState() const;

 Q_SIGNALS:
  void stateChanged();
  void subscriptionsChanged();
  // kind: "disclosure", "import", "subscriptionFailure", "externalNetwork", "helpNetwork",
  // "connectionHelp"; the view shows it and calls answerDialog(id, answer) once.
  void dialogRequested(int id, QString kind, QVariantMap arguments);

 private:
  async::Future<QVariant> ask(QString kind, QVariantMap arguments);
  async::Future<void> _init();
  async::Future<void> _guard(std::function<async::Future<void>()> action);
  async::Future<void> _toggle(std::optional<bool> start);
  async::Future<void> _selectServer(int i, int j);
  async::Future<void> _pollStatus();
  async::Future<void> _updateTray();
  async::Future<QVariant> _trayCommand(QString method);
  async::Future<void> _afterInit();
  async::Future<void> _add(QString text);
  async::Future<void> _addDialog();
  async::Future<void> _refreshLinked(SubscriptionRef s, bool manual);
  async::Future<void> _retryRefreshes();
  async::Future<void> _refreshAll();
  async::Future<void> _measure(SubscriptionRef s);
  async::Future<void> _showFailure(SubscriptionRef s);
  async::Future<void> _connectionHelp();
  async::Future<void> _importLinks();
  async::Future<void> _persist();
  async::Future<void> _refreshAccount(bool manual, bool fromPush);
  async::Future<void> _login(bool emailOnly);
  async::Future<void> _confirmLogout();
  async::Future<void> _logout();
  async::Future<void> _revoked();
  async::Future<void> _requestDeletion();
  async::Future<void> _deletionSteps();
  async::Future<std::optional<Json>> _confirmDeletion(QString challengeId);
  async::Future<Json> _submitDeletion(QString challengeId, QString code);
  async::Future<void> _devices();
  async::Future<void> _ensurePush(bool force);
  void removeAccountSubscription();
  async::Future<void> notify(QString title, QString body);
  void startRefreshTimerWork();
  void rebuild() { Q_EMIT stateChanged(); }
  void rebuildAll() {
    Q_EMIT subscriptionsChanged();
    Q_EMIT stateChanged();
  }
  void setMessage(std::optional<QString> text);
  int indexOf(const QString& id) const;
  std::vector<ServerRef> allServerRefs() const;
  ServerRef refOf(const SubscriptionRef& s, int position) const;
  // Keeps a started operation from being lost: its failure (which none should have) is
  // dropped, its outcome kept until done.
  void detach(async::Future<void> f);

  HomeEnvironment _env;
  std::shared_ptr<ServerLatency> _latency;
  std::shared_ptr<AppUpdates> _updates;
  SubscriptionPush _push;
  std::vector<SubscriptionRef> _subscriptions;
  int _selectedSubscription = 0;
  int _selectedServer = 0;
  std::map<QString, Node> _selectedNodes;
  QString _status = QStringLiteral("disconnected");
  std::optional<QString> _networkReason;
  std::optional<QString> _statusError;
  std::optional<QString> _message;
  std::optional<QString> _notice;
  std::optional<QString> _wireGuardStatus;
  bool _killSwitch = false;
  bool _dataConsent = false;
  bool _ready = false;
  bool _busy = false;
  bool _isTv = false;
  bool _wireGuardTab = false;
  bool _mounted = true;
  std::optional<QString> _email;
  std::vector<Node> _accountServers;
  std::map<QString, ConnectionProbe> _probes;
  bool _accountDataSaved = true;
  bool _refreshingAccount = false;
  std::optional<QString> _accountRefreshError;
  std::optional<async::Promise<void>> _accountRefreshDone;
  std::optional<DateTime> _checkoutStartedAt;
  std::optional<DateTime> _checkoutPreviousExpiry;
  std::optional<QString> _checkoutDeviceId;
  QString _successTitle;
  QString _successBody;
  int _successSerial = 0;
  std::shared_ptr<Timer> _successTimer;
  std::vector<std::pair<QString, QString>> _pendingRefreshes;  // id → url, in insertion order
  std::set<QString> _refreshingSubscriptions;
  std::optional<QString> _subscriptionRefreshError;
  std::set<QString> _measuringSubscriptions;
  std::map<QString, bool> _expanded;
  std::set<QString> _failureAlerted;
  bool _showingFailure = false;
  bool _pollingStatus = false;
  bool _pollingWireGuard = false;
  std::vector<QString> _pendingLinks;
  bool _importingLinks = false;
  std::optional<bool> _trayAvailable;
  bool _trayCommandRunning = false;
  std::optional<QVariantMap> _lastTrayState;
  std::shared_ptr<Timer> _statusTimer;
  std::shared_ptr<Timer> _refreshTimer;
  std::optional<Listeners::Id> _latencyListener;
  std::optional<Listeners::Id> _wireGuardListener;
  std::map<int, async::Promise<QVariant>> _dialogs;
  int _lastDialog = 0;
  std::vector<async::Future<void>> _detached;
};

}  // namespace quillon
