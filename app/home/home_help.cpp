// The two troubleshooting flows: the alert for an external subscription that stopped
// working, and connection help (the external network, the account's access, a server that
// suits the user's network).

#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

// An alert that arrives while another is open is dropped without being recorded, so a later call
// can still raise it. Both marks are set before the coroutine starts, so a second call made during
// its first wait returns at once.
async::Future<void> HomeController::showSubscriptionFailure(SubscriptionRef s) {
  if (!_mounted || _showingFailure || _failureAlerted.count(s->id)) return async::ready();
  _failureAlerted.insert(s->id);
  _showingFailure = true;
  return _showFailure(std::move(s));
}

async::Future<void> HomeController::_showFailure(SubscriptionRef) {
  {
    const async::Future<void> sent = notify(QStringLiteral("Подписка не работает"),
                                            QStringLiteral("Откройте приложение, чтобы проверить подписку."));
    co_await sent;
  }
  // Read after the notification has gone out, and it only picks the wording. connectionHelp checks
  // the session again, so a sign-in or logout while the dialog is open is still followed.
  const bool in = signedIn();
  QVariantMap arguments{
      {QStringLiteral("title"), QStringLiteral("Подписка не работает")},
      {QStringLiteral("text"),
       in ? QStringLiteral(
                "Проверьте доступ Quillon и получите помощь с выбором сервера. Причина сбоя сторонней подписки "
                "пока неизвестна. Ваша текущая подписка останется сохранена.")
          : QStringLiteral(
                "Войдите по email, чтобы получить доступ Quillon. Ваша текущая подписка останется сохранена.")},
      {QStringLiteral("stay"), QStringLiteral("Остаться")},
      {QStringLiteral("accept"), in ? QStringLiteral("Проверить доступ и сеть") : QStringLiteral("Войти по email")}};
  const async::Future<QVariant> asked = ask(QStringLiteral("subscriptionFailure"), arguments);
  const QVariant answer = co_await asked;
  // Only a real boolean true goes on. The type check matters because QVariant would also turn a
  // non-empty string such as "stay" into true.
  if (answer.typeId() == QMetaType::Bool && answer.toBool() && _mounted) {
    try {
      const async::Future<void> helped = connectionHelp();
      co_await helped;
    } catch (...) {
      _message = userError(std::current_exception());
      rebuild();
    }
  }
  _showingFailure = false;
}

async::Future<void> HomeController::connectionHelp() { return _connectionHelp(); }

// Runs as a chain of gates, each ending the flow early. State can change during every co_await, so
// what was read before a dialog is checked or fetched again after it.
async::Future<void> HomeController::_connectionHelp() {
  // With no reason the string is empty, matches none of the four values, and the flow goes on to
  // the account.
  const QString reason = _networkReason.value_or(QString());
  if (reason == u"no_network" || reason == u"network_suspended" || reason == u"network_unverified" ||
      reason == u"dns_failure") {
    const async::Future<QVariant> shown =
        ask(QStringLiteral("externalNetwork"),
            {{QStringLiteral("title"), QStringLiteral("Проверьте внешнюю сеть")},
             {QStringLiteral("text"), connectionNetworkMessage(reason).value_or(QString())},
             {QStringLiteral("button"), QStringLiteral("Понятно")}});
    co_await shown;
    co_return;
  }
  // The flow ends after login even when it succeeds; help has to be opened again.
  if (!signedIn()) {
    const async::Future<void> loggedIn = login();
    co_await loggedIn;
    co_return;
  }
  if (_refreshingAccount) {
    setMessage(QStringLiteral("Проверяем доступ. Повторите через несколько секунд."));
    co_return;
  }
  const async::Future<void> refreshed = refreshAccount(true);
  co_await refreshed;
  if (!_mounted || _accountRefreshError || !signedIn() || !accountSubscription()) co_return;
  // A copy, because help.index counts positions in this list and a refresh during the dialogs may
  // replace _accountServers.
  const std::vector<Node> servers = _accountServers;
  std::optional<ConnectionProbe> probe;
  const Subscription* c = current();
  // Without nodes selectedNodeOf returns null, hence the empty check before it is dereferenced. A
  // server with no stored probe gets a default one; probe stays unset only when the current
  // subscription is not a Quillon one with servers.
  if (c && c->quillon && !c->nodes.empty()) {
    auto it = _probes.find(selectedNodeOf(*c)->uri());
    probe = it != _probes.end() ? it->second : ConnectionProbe{};
  }
  // Kept to detect, after the dialogs, that the session is no longer the current one.
  const Session session = _env.api->session();
  if (accountSubscription()->accessState != QStringLiteral("active")) co_return;
  QVariantList choices;
  for (HelpNetwork n : kHelpNetworks) choices << label(n);
  const async::Future<QVariant> picked =
      ask(QStringLiteral("helpNetwork"), {{QStringLiteral("title"), QStringLiteral("Какая сеть сейчас используется?")},
                                          {QStringLiteral("choices"), choices}});
  const QVariant choice = co_await picked;
  bool valid = false;
  const int chosen = choice.toInt(&valid);
  // The answer is a position in choices: with n networks, 0 to n-1 pass. A dismissed dialog or
  // non-numeric text ends the flow.
  if (!choice.isValid() || !valid || chosen < 0 || chosen >= int(kHelpNetworks.size())) co_return;
  const ConnectionHelp help = ConnectionHelp::forNetwork(kHelpNetworks[size_t(chosen)], servers, accountCapabilities());
  QString text = help.message();
  if (probe) text = probe->message() + QStringLiteral("\n\n") + text;
  QVariantMap arguments{{QStringLiteral("title"), QStringLiteral("Помощь с подключением")},
                        {QStringLiteral("text"), text},
                        {QStringLiteral("close"), QStringLiteral("Закрыть")}};
  // A suggested server takes precedence over the plans; with neither, the dialog offers only its
  // close button.
  if (help.index && help.serverName) {
    arguments[QStringLiteral("action")] = QStringLiteral("connect");
    arguments[QStringLiteral("actionLabel")] = QStringLiteral("Подключить ") + *help.serverName;
  } else if (help.excluded) {
    arguments[QStringLiteral("action")] = QStringLiteral("plans");
    arguments[QStringLiteral("actionLabel")] = QStringLiteral("Посмотреть тарифы Quillon");
  }
  const async::Future<QVariant> shown = ask(QStringLiteral("connectionHelp"), arguments);
  const QVariant shownAnswer = co_await shown;
  const QString answer = shownAnswer.toString();
  // Fetched anew, since the subscription may have been replaced while the dialog was open; the
  // consent wait below calls for the same again.
  const Subscription* account = accountSubscription();
  if (!_mounted || !_env.api->isCurrentDeviceSession(session) || !account ||
      account->accessState != QStringLiteral("active"))
    co_return;
  if (answer != u"connect" || !help.index) co_return;
  const async::Future<bool> consent = ensureDataConsent();
  const bool agreed = co_await consent;
  if (!agreed) co_return;
  account = accountSubscription();
  const int accountIndex = account ? indexOf(account->id) : -1;
  // The server is matched by URI, not position: if it was at 2 in the copy and is now first in the
  // account's nodes, g becomes 0. It stays -1 when the account or the server is gone.
  const QString uri = servers[size_t(*help.index)].uri();
  int g = -1;
  if (account)
    for (size_t i = 0; i < account->nodes.size(); ++i)
      if (account->nodes[i].uri() == uri) g = int(i);
  const bool stillListed =
      std::any_of(_accountServers.begin(), _accountServers.end(), [&](const Node& n) { return n.uri() == uri; });
  if (g < 0 || !stillListed) {
    setMessage(QStringLiteral("Список серверов обновился. Проверьте подключение ещё раз."));
    co_return;
  }
  if (accountIndex != _selectedSubscription || g != _selectedServer) {
    const async::Future<void> selected = selectServer(accountIndex, g);
    co_await selected;
    // If a connection is already wanted after the selection, the explicit connect below is
    // skipped.
    if (wantsConnection()) co_return;
  }
  const Node server = accountSubscription()->nodes[size_t(g)];
  const async::Future<void> connected = NativeVpn::connect(server, _killSwitch);
  co_await connected;
  const async::Future<void> polled = pollStatus();
  co_await polled;
}

}  // namespace quillon
