/*
 * Turns account data, the server list and the engine's reason codes into Russian help texts. One
 * path pairs each account server with its diagnostics entry and judges the entry's age, giving a
 * probe whose message() words the result. The other takes the user's kind of network, looks for a
 * suitable server by normalized name and reads the plan's capability flag; its message() picks the
 * advice from what was found. A missing array, id or status gives an absent or unknown result.
 * Nothing is kept between calls, and the current time is passed in.
 */
#include "app/connection_help.h"

#include <QDateTime>

namespace quillon {

namespace {

constexpr int64_t kFreshPast = 2'100'000'000;  // 35 minutes in microseconds
constexpr int64_t kFreshFuture = 60'000'000;   // clocks of service and machine may differ a little

// Statuses outside this list are reported as "unknown", so a new one also needs its own branch in
// ConnectionProbe::message().
bool knownStatus(const std::string& status) {
  return status == "ok" || status == "degraded" || status == "probe_failed";
}

// Empty when the member is absent or null. A value that is not a string is parsed from its JSON
// text, so it goes through the same parser and never reaches get_ref.
std::optional<DateTime> checkedAtOf(const Json& entry) {
  const auto member = entry.find("checked_at");
  if (member == entry.end() || member->is_null()) return std::nullopt;
  const QString text = member->is_string() ? fromUtf8(member->get_ref<const std::string&>()) : fromUtf8(member->dump());
  return parseIso8601(text);
}

// A check dated outside the window yields the default probe, without a time. One inside it with an
// unrecognised status yields "unknown" but keeps its time. Both ends count: at 12:00:00, times
// from 11:25:00 to 12:01:00 are fresh.
ConnectionProbe probeOf(const Json& entry, DateTime now) {
  const std::optional<DateTime> checkedAt = checkedAtOf(entry);
  const bool fresh = checkedAt && *checkedAt <= DateTime{now.micros + kFreshFuture} &&
                     *checkedAt >= DateTime{now.micros - kFreshPast};
  if (!fresh) return ConnectionProbe{};
  const auto status = entry.find("status");
  if (status != entry.end() && status->is_string() && knownStatus(status->get_ref<const std::string&>()))
    return ConnectionProbe{fromUtf8(status->get_ref<const std::string&>()), checkedAt};
  return ConnectionProbe{QStringLiteral("unknown"), checkedAt};
}

// Lower case; every run of anything but Russian and Latin letters and digits becomes one
// space, so "БС-Мегафон  Yota" and "бс мегафон yota" compare equal.
QString normalName(const QString& name) {
  QString out;
  bool gap = false;
  for (QChar c : name.toLower()) {
    const char16_t u = c.unicode();
    // The letter ё needs its own test because its code point lies outside the range from а to я.
    const bool kept = (u >= u'а' && u <= u'я') || u == u'ё' || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
    if (kept) {
      // The space waits for the next kept character, so none is written at either end: "
      // БС-Мегафон " gives "бс мегафон".
      if (gap && !out.isEmpty()) out += u' ';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

QString supportAddress() { return QString::fromLatin1(kSupportAddress); }

}  // namespace

// Servers without a link, or without exactly one matching entry, get no key in the map. A server
// whose single entry is stale does get one, with the default probe.
std::map<QString, ConnectionProbe> connectionProbes(const Json& account, DateTime now) {
  std::map<QString, ConnectionProbe> probes;
  if (!account.is_object()) return probes;
  const auto servers = account.find("servers");
  const auto diagnostics = account.find("connection_diagnostics");
  if (servers == account.end() || !servers->is_array() || diagnostics == account.end() || !diagnostics->is_array())
    return probes;
  for (const Json& server : *servers) {
    if (!server.is_object()) continue;
    const auto id = server.find("id");
    // A server without an id cannot be told apart from an entry without one.
    if (id == server.end() || id->is_null()) continue;
    const Json* match = nullptr;
    int matches = 0;
    for (const Json& entry : *diagnostics) {
      if (!entry.is_object()) continue;
      const auto serverId = entry.find("server_id");
      // Ids are compared as JSON values, so the number 7 does not match the string "7".
      if (serverId != entry.end() && *serverId == *id) {
        match = &entry;
        ++matches;
      }
    }
    const std::optional<QString> uri = textMember(server, "uri");
    // Two entries for one id could contradict each other, so neither is used.
    if (matches != 1 || !uri) continue;
    probes[*uri] = probeOf(*match, now);
  }
  return probes;
}

QString ConnectionProbe::message() const {
  if (!checkedAt || status == QStringLiteral("unknown"))
    return QStringLiteral("Свежего достоверного замера выбранного сервера пока нет.");
  // DateTime counts microseconds and Qt takes milliseconds. The time shown is in the machine's own
  // time zone.
  const QString t =
      QDateTime::fromMSecsSinceEpoch(checkedAt->micros / 1000).toLocalTime().toString(QStringLiteral("HH:mm"));
  if (status == QStringLiteral("ok"))
    return QStringLiteral("Независимая проверка выбранного сервера прошла в ") + t +
           QStringLiteral(". Это не исключает ограничения вашей сети.");
  if (status == QStringLiteral("degraded"))
    return QStringLiteral("Независимая проверка в ") + t +
           QStringLiteral(" показала низкую скорость выбранного сервера. Попробуйте другой доступный сервер.");
  // Reached with "probe_failed", the one status from probeOf that has no branch above.
  return QStringLiteral("Независимая проверка выбранного сервера в ") + t +
         QStringLiteral(" не прошла. Это не связано с остатком трафика. Попробуйте другой доступный сервер.");
}

QString label(HelpNetwork network) {
  switch (network) {
    case HelpNetwork::megafonYota:
      return QStringLiteral("Мобильный интернет: Мегафон / Yota");
    case HelpNetwork::otherMobile:
      return QStringLiteral("Мобильный интернет: другой оператор");
    case HelpNetwork::wifiOrUnknown:
      break;
  }
  return QStringLiteral("Wi-Fi или не знаю");
}

ConnectionHelp ConnectionHelp::forNetwork(HelpNetwork network, const std::vector<Node>& servers,
                                          const Json& capabilities) {
  // The empty serverName is what makes message() choose the general advice.
  if (network == HelpNetwork::wifiOrUnknown) return ConnectionHelp{};
  const bool megafon = network == HelpNetwork::megafonYota;
  const QString name = megafon ? QStringLiteral("БС Мегафон Yota") : QStringLiteral("БС полный");
  const QString plain = normalName(name);
  const QString onMobile = normalName(name + QStringLiteral(" на мобильном"));

  std::vector<int> positions;
  for (size_t i = 0; i < servers.size(); ++i) {
    const QString candidate = normalName(servers[i].name());
    // Whole names are compared, so "БС полный 2" does not count as "БС полный".
    if (candidate == plain || candidate == onMobile) positions.push_back(int(i));
  }

  ConnectionHelp help;
  help.serverName = name;
  // With no match or several, index stays empty, since no single position can be named.
  if (positions.size() == 1) help.index = positions.front();
  const char* capability = megafon ? "bs_megafon_yota" : "bs_full";
  if (capabilities.is_object()) {
    const auto flag = capabilities.find(capability);
    // Only an explicit false excludes the server; a missing flag or one of another type leaves
    // excluded false.
    help.excluded = flag != capabilities.end() && flag->is_boolean() && !flag->get<bool>();
  }
  return help;
}

QString ConnectionHelp::message() const {
  if (!serverName)
    return QStringLiteral(
               "Доступ к аккаунту проверен: тариф действует, трафик есть. Это не подтверждает исправность "
               "выбранного VPN-сервера. Попробуйте другой доступный сервер или другую сеть. Если в другой сети "
               "всё работает, возможны ограничения провайдера. Если не работает ни один сервер в разных сетях, "
               "обратитесь в поддержку: ") +
           supportAddress() + QStringLiteral(".");
  const QString p = QStringLiteral(
      "Доступ к аккаунту проверен: тариф действует, трафик есть. Это не подтверждает исправность выбранного "
      "VPN-сервера. ");
  const QString r = QStringLiteral("В мобильной сети возможны ограничения по белым спискам. Попробуйте «") +
                    *serverName + QStringLiteral("». Это рекомендация, а не подтверждённая причина сбоя. ");
  // A server found in the list outranks the capability flag, so excluded matters only when index
  // is empty.
  if (index) return p + r + QStringLiteral(" Этот сервер уже доступен в вашем аккаунте.");
  if (!excluded)
    return p + r +
           QStringLiteral(
               " Сервер сейчас отсутствует в списке подключений. Это может быть временная недоступность. "
               "Обратитесь в поддержку: ") +
           supportAddress() + QStringLiteral(".");
  return p + r + QStringLiteral(" Этот тип подключения не включён в доступ вашего аккаунта.") +
         QStringLiteral(" На сайте выберите тариф, в который входит «") + *serverName +
         QStringLiteral("». Тариф открывает доступ к серверу, но не гарантирует устранение любого сбоя сети.");
}

// Codes are matched exactly, including case; an empty or unfamiliar one gives no text and leaves
// the choice to the caller.
std::optional<QString> connectionNetworkMessage(const QString& reason) {
  if (reason == QStringLiteral("no_network") || reason == QStringLiteral("network_suspended"))
    return QStringLiteral("Нет внешнего интернета. Подключимся автоматически, когда сеть появится.");
  if (reason == QStringLiteral("network_unverified") || reason == QStringLiteral("dns_failure"))
    return QStringLiteral("Не удалось подтвердить доступ в интернет. Проверяем сеть и выбранный VPN.");
  if (reason == QStringLiteral("tunnel_not_ready"))
    return QStringLiteral("VPN запущен, но передача данных ещё не подтверждена. Восстанавливаем соединение.");
  if (reason == QStringLiteral("vpn_unreachable"))
    return QStringLiteral("Не удалось подключиться к выбранному VPN из этой сети. Пробуем снова автоматически.");
  if (reason == QStringLiteral("control_service_unavailable"))
    return QStringLiteral("Сервис Quillon временно недоступен. Сохранённая подписка остаётся доступна.");
  return std::nullopt;
}

}  // namespace quillon
