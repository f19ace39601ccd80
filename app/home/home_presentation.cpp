// The home screen's texts and the subscription cards, computed from the controller's state
// on every read, so that the views stay plain bindings.

#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>

#include "app/access_presentation.h"
#include "app/app_version.h"
#include "app/home/home_controller.h"
#include "app/home/wireguard_runtime.h"
#include "app/model/labels.h"
#include "quillon/build_settings.h"

namespace quillon {

namespace {

// The integer division drops the sub-millisecond part, so 1 999 microseconds become 1 ms.
QDateTime localTime(DateTime t) { return QDateTime::fromMSecsSinceEpoch(t.micros / 1000).toLocalTime(); }

QVariantMap figure(const QString& label, const QString& value) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

// The account's decisions; signed out, the account subscription counts as none.
struct AccountView {
  // Borrowed, and null when signed out. A view is built and dropped within a single read, so the
  // pointer is not kept past it.
  const Subscription* account = nullptr;
  // Empty means nothing restricts access, and accessText() then falls back to the notice.
  std::optional<QString> restriction;
  // Three states: the comparisons with true below treat an unknown answer like a refusal.
  std::optional<bool> wireGuard;
  bool offerVless = false;
  bool offerWireGuard = false;
  bool switchToWireGuard = false;
};

}  // namespace

// Gathers the decisions behind accessText(), offerVless() and switchToWireGuard() so the three
// agree. The caller passes one time for the whole view, because two clock reads around the expiry
// moment could give a restriction and an offer that contradict each other. The order matters: the
// offers are computed from the restriction and the WireGuard answer.
static AccountView accountView(const HomeController& home, DateTime now) {
  AccountView v;
  v.account = home.signedIn() ? home.accountSubscription() : nullptr;
  v.restriction = accountRestriction(v.account, now);
  // A tunnel that is up counts as proof of availability, whatever the subscription data says.
  v.wireGuard = home.wireGuardConnected() ? std::optional<bool>(true) : wireGuardAvailableAt(v.account, now);
  v.offerVless = home.canPurchaseAccess() && offerVlessTariff(v.restriction, v.wireGuard);
  v.offerWireGuard = offerWireGuardTariff(v.account, v.restriction, v.wireGuard, now);
  // An empty restriction equals neither text, so without a restriction no switch is suggested.
  v.switchToWireGuard =
      (v.restriction == QStringLiteral("traffic_exhausted") || v.restriction == QStringLiteral("expired")) &&
      v.wireGuard == true;
  return v;
}

// The first match wins. Network trouble outranks the tunnel status: with "no_network" and
// "connected" together the title still says that the internet is awaited. A reason not listed here
// falls through to the status.
QString HomeController::panelTitle() const {
  const QString reason = _networkReason.value_or(QString());
  if (reason == u"no_network" || reason == u"network_suspended") return QStringLiteral("Ожидаем интернет…");
  if (reason == u"network_unverified" || reason == u"dns_failure") return QStringLiteral("Проверяем сеть…");
  if (_status == u"connected") return QStringLiteral("Подключено");
  if (_status == u"connecting") return QStringLiteral("Подключаемся…");
  if (_status == u"reconnecting") return QStringLiteral("Восстанавливаем VPN…");
  if (_status == u"disconnecting") return QStringLiteral("Отключаемся…");
  if (_status == u"blocked") return QStringLiteral("Трафик заблокирован");
  // Reached only when the VLESS status is none of those above, so an active VLESS state hides the
  // WireGuard one.
  if (wireGuardConnected()) return QStringLiteral("WireGuard подключён");
  return QStringLiteral("Не подключено");
}

QString HomeController::panelSubtitle() const {
  // A reason without a message gives an empty line and does not fall through to the server name.
  if (_networkReason) return connectionNetworkMessage(*_networkReason).value_or(QString());
  if (connected()) {
    const Subscription* c = current();
    return c ? c->name : QString();
  }
  if (wireGuardConnected()) return QStringLiteral("Выберите сервер для переключения на VLESS");
  return QStringLiteral("Выберите подписку и сервер");
}

QString HomeController::powerLabel() const {
  // Follows the wish to be connected, not the status text, so the button offers switching off
  // already while a connection is still being made.
  if (wantsConnection()) return QStringLiteral("Отключить VLESS");
  if (wireGuardConnected()) return QStringLiteral("Переключиться на VLESS");
  return QStringLiteral("Включить VLESS");
}

QString HomeController::troubleLabel() const {
  // An error left over from an earlier attempt is not offered for solving once the connection
  // stands.
  if (!_statusError || _status == u"connected") return {};
  if (signedIn()) return QStringLiteral("Разобраться с подключением");
  return hasSavedAccount() ? QStringLiteral("Восстановить вход по email") : QStringLiteral("Получить доступ по email");
}

// Goes from the most specific case to the general one: no restriction shows the notice, then both
// protocols ended, then VLESS expired with WireGuard still usable, and the rest is worded by
// accessMessage().
QString HomeController::accessText() const {
  const DateTime now = _env.scheduler->now();
  const AccountView v = accountView(*this, now);
  if (!v.restriction) return _notice.value_or(QString());
  // Tested before the expired case below, whose text promises that WireGuard still works.
  if (v.offerWireGuard)
    return v.restriction == QStringLiteral("traffic_exhausted")
               ? QStringLiteral(
                     "Лимит VLESS исчерпан. Срок тарифа истёк. Доступ Quillon по обоим протоколам закончился.")
               : QStringLiteral("Срок тарифа истёк. Доступ Quillon по обоим протоколам закончился.");
  if (v.restriction == QStringLiteral("expired") && v.wireGuard == true)
    return QStringLiteral("Срок доступа VLESS истёк. WireGuard по-прежнему доступен без лимита трафика.");
  // Without an account subscription an empty usage stands in, so the null pointer is not followed.
  return accessMessage(v.restriction, v.account ? v.account->usage : Usage{}, v.offerVless, v.switchToWireGuard);
}

// Depends on the clock as well as on the fields, so the value can change between two reads with no
// field touched.
bool HomeController::offerVless() const { return accountView(*this, _env.scheduler->now()).offerVless; }

bool HomeController::switchToWireGuard() const { return accountView(*this, _env.scheduler->now()).switchToWireGuard; }

// Signed in, the map is empty and carries no title, text or button. A saved account gets the
// wording about restoring, so that its owner does not request access a second time.
QVariantMap HomeController::signInCard() const {
  if (signedIn()) return {};
  if (hasSavedAccount())
    return {
        {QStringLiteral("title"), QStringLiteral("Восстановите вход в Quillon")},
        {QStringLiteral("text"), QStringLiteral("Подписка сохранена на этом устройстве. Войдите снова по email, чтобы "
                                                "обновить её данные. Повторно получать доступ не нужно.")},
        {QStringLiteral("button"), QStringLiteral("Восстановить вход")}};
  return {{QStringLiteral("title"), QStringLiteral("Подключитесь к Quillon")},
          {QStringLiteral("text"),
           QStringLiteral("Войдите по email, чтобы получить доступ и видеть свою подписку на всех устройствах.")},
          {QStringLiteral("button"), QStringLiteral("Получить доступ")}};
}

QString HomeController::accountLine() const {
  // A known email is shown even when the session is gone, so this test has to come before the one
  // for sign-in.
  if (_email) return *_email;
  if (!signedIn())
    return hasSavedAccount() ? QStringLiteral("Сохранённая подписка — требуется вход")
                             : QStringLiteral("Без аккаунта Quillon");
  return QStringLiteral("Вход выполнен");
}

QString HomeController::footer() const {
  return _killSwitch ? QStringLiteral("Kill switch включён · API Quillon доступен напрямую")
                     : QStringLiteral("Kill switch выключен");
}

QString HomeController::clipboardText() const {
  // The clipboard needs a GUI application. With a plain QCoreApplication, or no application
  // object, the cast gives null and the text is empty.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
  return QGuiApplication::clipboard()->text();
}

QString HomeController::licenceNotices() const {
  QFile file(QStringLiteral(":/quillon/assets/native-notices.txt"));
  // A resource that cannot be opened gives an empty text, not an error.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QString HomeController::serviceAddress() const {
  return QStringLiteral("https://") + QString::fromLatin1(settings::kServiceHost);
}

QString HomeController::versionLine() const {
  const QString version = installedVersion();
  if (version.isEmpty()) return QStringLiteral("Версия недоступна");
  const int64_t build = installedBuild();
  // Build 0 means unknown and is left out: version 2.1 with build 45 ends in "2.1 (45)", with
  // build 0 in "2.1".
  return QStringLiteral("Версия ") + version + (build != 0 ? QStringLiteral(" (%1)").arg(build) : QString());
}

// Builds one map per subscription, in list order, with all the texts ready to show. Only reads
// state, and takes the time once so that staleness and expiry are judged at the same moment on
// each card.
QVariantList HomeController::subscriptionCards() const {
  const DateTime now = _env.scheduler->now();
  // The stored index may lie outside the list: 5 with three subscriptions selects 2. The empty
  // list is handled apart because std::clamp needs an upper bound not below the lower one; -1 then
  // matches no card.
  const int selected =
      _subscriptions.empty() ? -1 : std::clamp(_selectedSubscription, 0, int(_subscriptions.size()) - 1);
  QVariantList cards;
  for (size_t i = 0; i < _subscriptions.size(); ++i) {
    const Subscription& s = *_subscriptions[i];
    const bool isSelected = int(i) == selected;
    const Usage& u = s.usage;
    // A stored choice to open or close a card wins over the default, which opens just the selected
    // one.
    auto open = _expanded.find(s.id);
    const bool expanded = open != _expanded.end() ? open->second : isSelected;

    QVariantList figures;
    std::optional<int64_t> used;
    // Tests presence, not value. With only a download of 300 the sum is 300; with neither figure
    // the result stays empty, which differs from a known use of 0.
    if (u.upload || u.download) used = u.upload.value_or(0) + u.download.value_or(0);
    figures << figure(QStringLiteral("Использовано"), bytesLabel(used));
    figures << figure(QStringLiteral("Лимит"), u.total ? bytesLabel(u.total) : QStringLiteral("Не указан"));
    QString expires = QStringLiteral("Не указано");
    // Account subscriptions go through dateTimeLabel(), the others show just the local day.
    if (u.expires)
      expires = s.quillon ? dateTimeLabel(*u.expires) : localTime(*u.expires).toString(QStringLiteral("dd.MM.yyyy"));
    figures << figure(QStringLiteral("Действует до"), expires);
    if (u.resets) figures << figure(QStringLiteral("Сброс трафика"), dateTimeLabel(*u.resets));

    // -1 stands for no progress to show. It stays when the limit is missing or 0, which also
    // avoids dividing by zero. Otherwise 25 of 100 gives 0.25, and 150 of 100 is held at 1.0.
    double progress = -1;
    if (u.total && *u.total > 0 && used) progress = std::clamp(double(*used) / double(*u.total), 0.0, 1.0);

    const bool stale = u.staleAt(now);
    // Again about presence: a figure that was reported as 0 counts as usage data.
    const bool someUsage = u.upload || u.download || u.total || u.expires || u.updated || u.resets;
    QString freshness;
    // The order sets the precedence: saved account data is named as such even if it is also stale,
    // and a missing update time is caught before the last branch dereferences it.
    if (s.quillon && _accountDataSaved && someUsage)
      freshness = QStringLiteral("Сохранённые данные");
    else if (!u.updated)
      freshness = QStringLiteral("Провайдер не передал статистику");
    else if (stale)
      freshness = QStringLiteral("Данные устарели — обновите подписку");
    else
      freshness = QStringLiteral("Обновлено ") + localTime(*u.updated).toString(QStringLiteral("HH:mm"));

    QVariantList servers;
    // A collapsed card gets an empty list and saves building the rows; its serverCount still gives
    // the real number.
    if (expanded) {
      // The chosen index refers to the selected subscription, so a row below is marked only if
      // isSelected holds too. Otherwise another open card would highlight a row with the same
      // number.
      const int chosen = s.nodes.empty() ? -1 : std::clamp(_selectedServer, 0, int(s.nodes.size()) - 1);
      for (size_t j = 0; j < s.nodes.size(); ++j) {
        const Node* node = &s.nodes[j];
        QString label;
        QString tooltip = QStringLiteral(
            "Время TCP-подключения к серверу напрямую, вне VPN. Не подтверждает авторизацию VPN или скорость "
            "интернета. "
            "Если прямой доступ заблокирован, замер недоступен.");
        const std::optional<LatencyResult> result = _latency ? _latency->result(node) : std::nullopt;
        // A running measurement hides the earlier result. After that come a failed one as a dash,
        // 0 as "<1 мс" and 42 as "42 мс"; a server not measured yet keeps an empty label.
        if (_latency && _latency->measuring(node)) {
          label = QStringLiteral("…");
        } else if (result && !result->milliseconds) {
          label = QStringLiteral("—");
        } else if (result) {
          label = *result->milliseconds == 0 ? QStringLiteral("<1 мс")
                                             : QString::number(*result->milliseconds) + QStringLiteral(" мс");
        }
        // Looks at the result alone, so after a failure this text stays even while a new
        // measurement shows its ellipsis.
        if (result && !result->milliseconds)
          tooltip = QStringLiteral("Прямой замер недоступен. Это не означает, что сервер не работает через VPN.");
        // The key joins subscription id and position, so two servers with the same name still get
        // different keys.
        servers << QVariantMap{{QStringLiteral("key"), QStringLiteral("server-%1-%2").arg(s.id).arg(j)},
                               {QStringLiteral("name"), node->name()},
                               {QStringLiteral("latency"), label},
                               {QStringLiteral("latencyTooltip"), tooltip},
                               {QStringLiteral("selected"), isSelected && int(j) == chosen},
                               {QStringLiteral("enabled"), !_busy && _status != u"connecting"}};
      }
    }

    QVariantMap card;
    card[QStringLiteral("id")] = s.id;
    card[QStringLiteral("index")] = int(i);
    card[QStringLiteral("name")] = s.name;
    card[QStringLiteral("account")] = s.quillon;
    card[QStringLiteral("selected")] = isSelected;
    card[QStringLiteral("expanded")] = expanded;
    card[QStringLiteral("measuring")] = _measuringSubscriptions.count(s.id) != 0;
    card[QStringLiteral("serverCount")] = int(s.nodes.size());
    // Pasted server lists have no address to download again, so they cannot be refreshed.
    card[QStringLiteral("canRefresh")] = s.quillon || s.url.has_value();
    card[QStringLiteral("refreshing")] = _refreshingSubscriptions.count(s.id) != 0;
    card[QStringLiteral("closeTooltip")] =
        s.quillon ? QStringLiteral("Убрать подписку и выйти") : QStringLiteral("Удалить подписку");
    // While VLESS is connected no card but the account's can be closed, whichever subscription
    // carries the connection.
    card[QStringLiteral("closeEnabled")] = !_busy && (s.quillon || _status != u"connected");
    card[QStringLiteral("figures")] = figures;
    card[QStringLiteral("progress")] = progress;
    card[QStringLiteral("statusLine")] = serverCountLabel(int64_t(s.nodes.size())) + QStringLiteral(" · ") + freshness;
    card[QStringLiteral("stale")] = stale;
    // Worded with caution because it rests on the last downloaded figures. The account card gets
    // no such note.
    card[QStringLiteral("endedNote")] =
        !s.quillon && (u.exhausted() || u.expiredAt(now))
            ? QStringLiteral("По последним данным доступ закончился. Обновите данные для проверки.")
            : QString();
    card[QStringLiteral("servers")] = servers;
    cards << card;
  }
  return cards;
}

// _updateTray() compares this map with the one sent last and skips equal ones, so whatever the
// menu must follow has to show up in a value here.
QVariantMap HomeController::trayState() const {
  const Subscription* c = current();
  const Node* server = c ? selectedNodeOf(*c) : nullptr;
  const QString serverName = server ? server->name() : QStringLiteral("Сервер не выбран");
  // The WireGuard page owns its profile choice; until it exists here nothing is selected.
  const QString profileName = QStringLiteral("Конфигурация не выбрана");
  // While one of these transitions runs, no command is offered, so the menu cannot start a second
  // one on top.
  const bool blocked = _busy || _trayCommandRunning || _status == u"disconnecting" ||
                       _wireGuardStatus == QStringLiteral("disconnecting");
  // Stays an invalid QVariant when there is nothing to run.
  QVariant vlessCommand;
  if (!blocked) {
    // Stopping needs no server and no consent. Starting needs both, and for an account
    // subscription active access as well. A server implies that c is not null.
    if (wantsConnection())
      vlessCommand = QStringLiteral("stopVless");
    else if (server && _dataConsent && (!c->quillon || c->accessState == QStringLiteral("active")))
      vlessCommand = QStringLiteral("startVless");
  }
  QVariantMap m;
  m.insert(QStringLiteral("vlessTitle"),
           (wantsConnection() ? QStringLiteral("Отключить") : QStringLiteral("Включить")) +
               QStringLiteral(" VLESS · ") + serverName);
  m.insert(QStringLiteral("vlessProfile"), serverName);
  m.insert(QStringLiteral("vlessCommand"), vlessCommand);
  m.insert(QStringLiteral("wireguardTitle"),
           (wireGuardRunning() ? QStringLiteral("Отключить") : QStringLiteral("Включить")) +
               QStringLiteral(" WireGuard · ") + profileName);
  m.insert(QStringLiteral("wireguardProfile"), profileName);
  // Invalid, since without a chosen profile there is nothing to start.
  m.insert(QStringLiteral("wireguardCommand"), QVariant());
  return m;
}

}  // namespace quillon
