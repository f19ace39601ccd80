/*
 * Reads the traffic counters and the expiry of a subscription out of one response header into a
 * Usage. The header value is cut at semicolons into name=value pairs, counter turns each value
 * into a non-negative number, and take picks the known names from the collected map. Pairs that do
 * not parse are dropped, so a damaged header leaves counters empty instead of raising an error.
 */
#include <QRegularExpression>
#include <QStringList>

#include "app/model/usage.h"
#include "app/services/http_response.h"

namespace quillon {

namespace {

// Decimal with an optional sign, or "0x" and hex digits; none otherwise or when negative.
std::optional<int64_t> counter(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^([+-]?)(?:0[xX]([0-9a-fA-F]+)|([0-9]+))$"));
  const auto m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  // Group 2 holds the hex digits without their "0x"; a magnitude beyond the signed 64-bit range
  // clears ok and yields none.
  const qlonglong magnitude = m.captured(2).isEmpty() ? m.captured(3).toLongLong(&ok) : m.captured(2).toLongLong(&ok, 16);
  if (!ok) return std::nullopt;
  const int64_t value = m.captured(1) == u"-" ? -magnitude : magnitude;
  if (value < 0) return std::nullopt;
  return value;
}

}  // namespace

Usage Usage::fromHeaders(const Headers& headers, DateTime now) {
  std::map<QString, int64_t> values;
  const auto it = headers.find(QStringLiteral("subscription-userinfo"));
  const QString info = it == headers.end() ? QString() : it->second;
  for (const QString& part : info.split(u';')) {
    const QStringList pieces = part.trimmed().split(u'=');
    if (pieces.size() != 2) continue;
    // Names are lower-cased; of two valid entries with the same name the later one wins.
    if (auto v = counter(pieces[1].trimmed())) values[pieces[0].trimmed().toLower()] = *v;
  }
  auto take = [&](const char* key) -> std::optional<int64_t> {
    auto found = values.find(QLatin1String(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  Usage usage;
  usage.upload = take("upload");
  usage.download = take("download");
  usage.total = take("total");
  // "expire=0" is not taken as an expiry.
  if (auto expire = take("expire"); expire && *expire >= 1 && *expire < int64_t(1) << 43)
    usage.expires = DateTime::fromSecondsSinceEpoch(*expire);
  usage.updated = now;
  return usage;
}

}  // namespace quillon
