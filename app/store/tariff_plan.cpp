/*
 * Turns the service's tariff list into checked plans, the plans into card texts, and a plan's
 * payment address into a URL that may be opened. Reading is strict about code, price and days,
 * without which a plan is dropped, and lenient about the rest, where a bad value is treated as
 * missing. The card texts call the same address check as the payment itself, so a card offers
 * payment only when its address would be accepted.
 */
#include "app/store/tariff_plan.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

#include "app/model/uri.h"
#include "quillon/build_settings.h"

namespace quillon {

namespace {

// Beyond these a value is not a plan anyone sells; such plans are left out rather than shown
// with a figure the site will not honour.
constexpr qsizetype kMaxCode = 64;
constexpr double kMaxPrice = 10'000'000;
constexpr int64_t kMaxDays = 3660;
constexpr double kMaxTrafficGb = 1'000'000;
constexpr int64_t kMaxDevices = 1000;
constexpr qsizetype kMaxNames = 32;
// Also limits the period text.
constexpr qsizetype kMaxName = 128;
constexpr qsizetype kMaxUrl = 2048;

std::optional<QString> text(const Json& plan, const char* key, qsizetype limit) {
  const auto it = plan.find(key);
  if (it == plan.end() || !it->is_string()) return std::nullopt;
  const QString value = fromUtf8(it->get<std::string>());
  // A text that is too long is refused whole, since a shortened code or address would be a
  // different one.
  if (value.size() > limit) return std::nullopt;
  return value;
}

std::optional<double> number(const Json& plan, const char* key) {
  const auto it = plan.find(key);
  if (it == plan.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The range checks and whole-number tests that follow rely on a finite value.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Names of a list that fit on a card; the rest are not shown.
QStringList names(const Json& plan, const char* key) {
  QStringList out;
  const auto it = plan.find(key);
  if (it == plan.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    // Counts the names accepted so far; blank, overlong or non-string items do not use up the
    // limit.
    if (out.size() == kMaxNames) break;
    if (!item.is_string()) continue;
    const QString name = fromUtf8(item.get<std::string>()).trimmed();
    if (!name.isEmpty() && name.size() <= kMaxName) out << name;
  }
  return out;
}

bool wholeNumber(double value) { return std::floor(value) == value; }

// Whole values are shown without decimals, others with up to two and no trailing zeros: 990 gives
// "990", and 149.5 becomes "149.50", then "149.5". The C locale keeps the decimal point a dot.
QString figure(double value) {
  if (wholeNumber(value)) return QString::number(int64_t(value));
  return QLocale::c().toString(value, 'f', 2).remove(QRegularExpression(QStringLiteral("0+$")));
}

}  // namespace

QString tariffFigure(double value) { return figure(value); }

std::optional<TariffPlan> readTariffPlan(const Json& plan) {
  if (!plan.is_object()) return std::nullopt;
  TariffPlan p;
  const std::optional<QString> code = text(plan, "code", kMaxCode);
  // Trimming serves the blank test alone; the code is kept as received because the payment address
  // must carry exactly the same text.
  if (!code || code->trimmed().isEmpty()) return std::nullopt;
  p.code = *code;
  const std::optional<double> price = number(plan, "price_rub");
  if (!price || *price < 0 || *price > kMaxPrice) return std::nullopt;
  p.priceRub = *price;
  const std::optional<double> days = number(plan, "days");
  // 30 and 30.0 both pass; 0, 30.5 and 3661 drop the plan.
  if (!days || !wholeNumber(*days) || *days < 1 || *days > double(kMaxDays)) return std::nullopt;
  p.days = int64_t(*days);
  p.period = text(plan, "period", kMaxName).value_or(QString());
  const std::optional<double> traffic = number(plan, "vless_traffic_gb");
  // An amount out of range stays unset and appears on the card as a dash.
  if (traffic && *traffic >= 0 && *traffic <= kMaxTrafficGb) p.vlessTrafficGb = *traffic;
  const std::optional<double> devices = number(plan, "wireguard_devices");
  if (devices && wholeNumber(*devices) && *devices > 0 && *devices <= double(kMaxDevices)) p.wireGuardDevices = int64_t(*devices);
  p.mobileNetworks = names(plan, "mobile_networks");
  p.wireGuardLocations = names(plan, "wireguard_locations");
  const auto allowed = plan.find("purchase_allowed");
  // Purchase must be granted by a literal true; a missing member or another type, such as the text
  // "true", counts as not allowed.
  p.purchaseAllowed = allowed != plan.end() && allowed->is_boolean() && allowed->get<bool>();
  // A missing or overlong address becomes empty, which tariffPaymentUri refuses, so the plan is
  // still shown but cannot be paid.
  p.paymentUrl = text(plan, "payment_url", kMaxUrl).value_or(QString());
  return p;
}

// An answer of the wrong shape gives an empty list and no error, so TariffPage treats it as loaded
// with no plans. One bad item does not spoil the others.
std::vector<TariffPlan> readTariffPlans(const Json& answer) {
  std::vector<TariffPlan> plans;
  if (!answer.is_object()) return plans;
  const auto list = answer.find("tariffs");
  if (list == answer.end() || !list->is_array()) return plans;
  for (const Json& item : *list) {
    // The cap applies to accepted plans, not to the items looked at.
    if (plans.size() == kMaxTariffPlans) break;
    if (std::optional<TariffPlan> plan = readTariffPlan(item)) plans.push_back(std::move(*plan));
  }
  return plans;
}

std::optional<QUrl> tariffPaymentUri(const TariffPlan& plan) {
  if (plan.paymentUrl.isEmpty() || plan.code.isEmpty()) return std::nullopt;
  Uri uri;
  try {
    uri = Uri::parse(plan.paymentUrl);
  } catch (...) {
    return std::nullopt;
  }
  if (uri.scheme != QStringLiteral("https") || !uri.hasAuthority || uri.hasUserInfo || uri.port != -1) return std::nullopt;
  // The configured host is lower-cased for the comparison with the parsed one.
  if (uri.host != QString::fromLatin1(settings::kServiceHost).toLower() || uri.path != QStringLiteral("/"))
    return std::nullopt;
  if (!uri.query) return std::nullopt;
  std::optional<QString> pay;
  // Decoding the query may throw on malformed text, which counts as a refused address.
  try {
    pay = firstParameter(formParameters(*uri.query), QStringLiteral("pay"));
  } catch (...) {
    return std::nullopt;
  }
  // A missing pay parameter compares unequal to any code, so it is refused here too. The match is
  // exact, including case, and stops one card from opening the payment of another plan.
  if (pay != plan.code) return std::nullopt;
  // What the desktop receives is exactly the text that was checked.
  QUrl url(plan.paymentUrl, QUrl::StrictMode);
  // QUrl parses the text on its own, so both parsers must agree on scheme and host; a text they
  // read differently could otherwise lead somewhere other than the checked host.
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host() != uri.host) return std::nullopt;
  return url;
}

// Applies the plan limits first: an entry that would not be listed has no payment address either.
std::optional<QUrl> tariffPaymentUri(const Json& plan) {
  const std::optional<TariffPlan> p = readTariffPlan(plan);
  return p ? tariffPaymentUri(*p) : std::nullopt;
}

QString tariffLocationLabel(const QString& location) {
  const QStringList parts = location.split(QLatin1Char(':'));
  // "US:Dallas" becomes "США: Dallas", and "Germany:Berlin" becomes "Germany: Berlin" because its
  // country has no translation here. A text with no colon, or with more than one, is returned
  // unchanged.
  if (parts.size() != 2) return location;
  QString country = parts[0];
  if (country == QStringLiteral("US"))
    country = QStringLiteral("США");
  else if (country == QStringLiteral("Latvia"))
    country = QStringLiteral("Латвия");
  return country + QStringLiteral(": ") + parts[1];
}

TariffCardTexts tariffCardTexts(const TariffPlan& plan) {
  TariffCardTexts t;
  // The one-day case is tested first and so takes precedence over the yearly one; whatever is
  // neither reads as a month.
  const QString term = plan.oneDay() ? QStringLiteral("24 часа") : plan.yearly() ? QStringLiteral("год") : QStringLiteral("месяц");
  t.heading = plan.code + QStringLiteral(" · ") + figure(plan.priceRub) + QStringLiteral(" ₽ / ") + term;
  t.vless = QStringLiteral("VLESS: ") + (plan.vlessTrafficGb ? figure(*plan.vlessTrafficGb) : QStringLiteral("—")) +
            QStringLiteral(" ГБ") + (plan.oneDay() ? QStringLiteral(" на 24 часа") : QStringLiteral(" в каждом месячном цикле")) +
            QStringLiteral(", безлимит устройств.");
  t.networks = plan.mobileNetworks.isEmpty()
                   ? QStringLiteral("VLESS: Wi-Fi.")
                   : QStringLiteral("VLESS: Wi-Fi и мобильные сети ") + plan.mobileNetworks.join(QStringLiteral(", ")) +
                         QStringLiteral(".");
  // Without WireGuard devices the locations are left off the card as well, even if the service
  // sent some.
  if (plan.wireGuardDevices > 0) {
    t.wireGuard = QStringLiteral("WireGuard: безлимитный трафик, ") + QString::number(plan.wireGuardDevices) +
                  QStringLiteral(" конфигов / устройств.");
    QStringList labels;
    for (const QString& location : plan.wireGuardLocations) labels << tariffLocationLabel(location);
    t.locations = labels.join(QStringLiteral(" · "));
    t.accent = true;
  }
  // The account's lack of permission is named before a bad address, as the two call for different
  // steps by the user. An empty note is what makes the card payable.
  if (!plan.purchaseAllowed)
    t.paymentNote = QStringLiteral("Оплата для этого аккаунта сейчас недоступна. Обновите данные аккаунта.");
  else if (!tariffPaymentUri(plan))
    t.paymentNote = QStringLiteral("Не удалось получить ссылку на оплату. Обновите страницу.");
  return t;
}

}  // namespace quillon
