#pragma once
// The service's plans as the storefront shows them: which are sound enough to show, the texts
// of a plan's card, and the one payment address a card may open.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <vector>

#include "app/model/json.h"

namespace quillon {

struct TariffPlan {
  QString code;
  double priceRub = 0;
  int64_t days = 0;
  QString period;
  std::optional<double> vlessTrafficGb;
  int64_t wireGuardDevices = 0;
  QStringList mobileNetworks;
  QStringList wireGuardLocations;
  bool purchaseAllowed = false;
  QString paymentUrl;

  bool yearly() const { return period == QStringLiteral("year") || days == 365; }
  bool oneDay() const { return days == 1; }
};

// A plan read from the service; none for one that cannot be shown truthfully (no code, a
// price or a length that is not a plausible number).
std::optional<TariffPlan> readTariffPlan(const Json& plan);
// The "tariffs" array of "/tariffs": the sound plans, at most kMaxTariffPlans of them.
std::vector<TariffPlan> readTariffPlans(const Json& answer);

inline constexpr size_t kMaxTariffPlans = 100;

// The payment address of a plan: "payment_url" when it is HTTPS on the service host, without
// user information or port, at "/" with "pay" naming the plan's code; otherwise none.
std::optional<QUrl> tariffPaymentUri(const TariffPlan& plan);
std::optional<QUrl> tariffPaymentUri(const Json& plan);

// The lines of a plan's card.
struct TariffCardTexts {
  QString heading;
  QString vless;
  QString networks;
  QString wireGuard;  // empty: the plan has no WireGuard
  QString locations;
  bool accent = false;
  // Set when the card has no payment button.
  QString paymentNote;
};

TariffCardTexts tariffCardTexts(const TariffPlan& plan);

// A price or an amount as the cards write it: whole numbers without decimals.
QString tariffFigure(double value);

// "US:New York" as "США: New York".
QString tariffLocationLabel(const QString& location);

}  // namespace quillon
