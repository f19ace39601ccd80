#pragma once
// What the account's own subscription allows right now, what to tell the user about it,
// and whether to point to the service's tariffs.

#include <QString>
#include <optional>

#include "app/model/date_time.h"
#include "app/model/subscription.h"
#include "app/model/usage.h"

namespace quillon {

// "blocked", "inactive", "expired" or "traffic_exhausted"; none when access is not
// restricted. subscription may be null (no subscription chosen).
std::optional<QString> accountRestriction(const Subscription* subscription, DateTime now);

QString accessMessage(const std::optional<QString>& restriction, const Usage& usage, bool renewOnSite,
                      bool wireGuardUsable);

// Local time as "05.03.2026, 09:07".
QString dateTimeLabel(DateTime time);

// Whether the account may use WireGuard at now; none when the account does not say.
std::optional<bool> wireGuardAvailableAt(const Subscription* subscription, DateTime now);

bool offerVlessTariff(const std::optional<QString>& restriction, std::optional<bool> wireGuardAvailable);

bool offerWireGuardTariff(const Subscription* subscription, const std::optional<QString>& restriction,
                          std::optional<bool> wireGuardAvailable, DateTime now);

}  // namespace quillon
