/*
 * Turns the chosen subscription, its usage counters and a time passed in as now into a
 * restriction, a WireGuard answer, Russian text and two tariff decisions. The results chain
 * through the parameters: the restriction feeds accessMessage and both offer functions, and the
 * optional WireGuard answer feeds the offers. Nothing is remembered between calls, so a result
 * goes stale as soon as a reset or an end date passes and has to be asked for again.
 */
#include "app/access_presentation.h"

#include <QDateTime>

namespace quillon {

namespace {

bool ownAccount(const Subscription* subscription) { return subscription != nullptr && subscription->quillon; }

QString resetPart(const Usage& usage) {
  if (usage.resets)
    return QStringLiteral(" Следующий сброс трафика: ") + dateTimeLabel(*usage.resets) + QStringLiteral(".");
  return QStringLiteral(" Дата следующего сброса пока недоступна. Проверьте доступ позже.");
}

}  // namespace

std::optional<QString> accountRestriction(const Subscription* subscription, DateTime now) {
  if (!ownAccount(subscription)) return std::nullopt;
  const std::optional<QString>& state = subscription->accessState;
  // These three states are returned before the counters are looked at, so stale usage can't lift
  // them.
  if (state == QStringLiteral("blocked") || state == QStringLiteral("inactive") || state == QStringLiteral("expired"))
    return state;
  // With a reset at 10:00, now 10:05 and counters read at 09:50, even a "traffic_exhausted" state
  // is ignored; counters read at exactly 10:00 count as fresh.
  const Usage& usage = subscription->usage;
  // Counters read before a reset that has come since say nothing about the new period.
  if (usage.resets && *usage.resets <= now && (!usage.updated || *usage.updated < *usage.resets))
    return std::nullopt;
  if (state == QStringLiteral("traffic_exhausted") || usage.exhausted()) return QStringLiteral("traffic_exhausted");
  return std::nullopt;
}

QString accessMessage(const std::optional<QString>& restriction, const Usage& usage, bool renewOnSite,
                      bool wireGuardUsable) {
  if (restriction == QStringLiteral("traffic_exhausted")) {
    if (wireGuardUsable)
      return QStringLiteral(
                 "Трафик VLESS закончился. Используйте WireGuard — он остаётся доступен по вашему тарифу. "
                 "Трафик WireGuard безлимитный.") +
             resetPart(usage);
    return QStringLiteral("Лимит трафика VLESS исчерпан.") + resetPart(usage);
  }
  if (restriction == QStringLiteral("expired")) {
    QString text = QStringLiteral("Истёк срок тарифа Quillon.");
    if (renewOnSite) text += QStringLiteral(" Продлить тариф можно на сайте Quillon.");
    return text;
  }
  // Everything else lands here: "blocked", "inactive" and also an empty restriction, so check that
  // there is one before showing the text.
  return QStringLiteral("Доступ Quillon приостановлен. Проверьте состояние аккаунта.");
}

QString dateTimeLabel(DateTime time) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.micros / 1000).toLocalTime();
  return local.toString(QStringLiteral("dd.MM.yyyy, HH:mm"));
}

std::optional<bool> wireGuardAvailableAt(const Subscription* subscription, DateTime now) {
  if (!ownAccount(subscription)) return std::nullopt;
  const Json& capabilities = subscription->capabilities;
  if (!capabilities.is_object()) return std::nullopt;
  const auto available = capabilities.find("wireguard_available");
  if (available == capabilities.end() || !available->is_boolean()) return std::nullopt;
  if (!available->get<bool>()) return false;

  const auto expiresAt = capabilities.find("wireguard_expires_at");
  const bool ownEnd = expiresAt != capabilities.end() && expiresAt->is_string();
  // An end of WireGuard's own, when given as text, replaces the plan's end.
  const std::optional<DateTime> end =
      ownEnd ? parseIso8601(fromUtf8(expiresAt->get_ref<const std::string&>())) : subscription->usage.expires;
  if (!end || *end > now) return true;
  if (ownEnd) return false;
  // The plan's end has passed, but an account read after it that still grants WireGuard
  // means WireGuard outlives the plan.
  const std::optional<DateTime>& updated = subscription->usage.updated;
  // Plan ended at 12:00: an account read at 12:30 still grants WireGuard, one read at 11:50 or at
  // an unknown time does not.
  return updated && *updated >= *end;
}

bool offerVlessTariff(const std::optional<QString>& restriction, std::optional<bool> wireGuardAvailable) {
  if (restriction == QStringLiteral("traffic_exhausted")) return true;
  // An unknown availability compares unequal to false, so it makes no offer here.
  return restriction == QStringLiteral("expired") && wireGuardAvailable == false;
}

bool offerWireGuardTariff(const Subscription* subscription, const std::optional<QString>& restriction,
                          std::optional<bool> wireGuardAvailable, DateTime now) {
  if (wireGuardAvailable != false) return false;
  if (restriction == QStringLiteral("expired")) return true;
  return restriction == QStringLiteral("traffic_exhausted") && subscription != nullptr &&
         subscription->usage.expiredAt(now);
}

}  // namespace quillon
