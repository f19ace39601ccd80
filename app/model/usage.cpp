/*
 * Answers whether a subscription's traffic or time has run out, and converts its figures to and
 * from JSON. An absent figure stays absent in both directions: it is written as null, and null or
 * a missing key is read back as none. The checks treat absence differently: no limit or no expiry
 * date means still usable, while no update time means stale.
 */
#include "app/model/usage.h"

#include <cmath>
#include <limits>

#include "app/errors/errors.h"

namespace quillon {

namespace {

constexpr int64_t kStaleAfterMicros = 86'400'000'000;

Json number(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json time(const std::optional<DateTime>& v) { return v ? Json(toUtf8(toIso8601(*v))) : Json(nullptr); }

std::optional<int64_t> readNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    // An unsigned value such as 2^63 would turn negative in the conversion below, so it is capped
    // at the maximum.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    // Truncated toward zero; values beyond the integer range saturate instead of overflowing.
    double d = std::trunc(it->get<double>());
    // The bound is 2^63, because the largest int64_t has no exact double; converting 2^63 itself
    // would already be undefined.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  throw TypeError(QStringLiteral("Usage member \"%1\" is not a number").arg(QLatin1String(key)));
}

std::optional<DateTime> readTime(const Json& object, const char* key) {
  auto text = textMember(object, key);
  if (!text || text->isEmpty()) return std::nullopt;
  return parseIso8601(*text);
}

}  // namespace

bool Usage::exhausted() const {
  if (!total || *total <= 0) return false;
  // One known counter is enough, with the other taken as 0: download 500 of total 500 is used up
  // even without an upload figure.
  if (!upload && !download) return false;
  const int64_t up = upload.value_or(0);
  const int64_t down = download.value_or(0);
  // Two numbers overflow only when they share a sign, so the sign of up alone tells a huge sum
  // from a hugely negative one.
  int64_t sum;
  // Counters near the integer limit must not wrap around into "not used up".
  if (__builtin_add_overflow(up, down, &sum)) return up > 0;
  return sum >= *total;
}

bool Usage::expiredAt(DateTime now) const { return expires && *expires <= now; }

// Exactly one day old still counts as fresh, and so does an update time later than now, whose
// difference is negative.
bool Usage::staleAt(DateTime now) const { return !updated || (now.micros - updated->micros) > kStaleAfterMicros; }

Json Usage::toJson() const {
  Json j = Json::object();
  j["upload"] = number(upload);
  j["download"] = number(download);
  j["total"] = number(total);
  j["expires"] = time(expires);
  j["updated"] = time(updated);
  j["resets"] = time(resets);
  return j;
}

Usage Usage::fromJson(const Json& object) {
  if (!object.is_object()) throw TypeError(QStringLiteral("Usage is not an object"));
  Usage u;
  u.upload = readNumber(object, "upload");
  u.download = readNumber(object, "download");
  u.total = readNumber(object, "total");
  u.expires = readTime(object, "expires");
  u.updated = readTime(object, "updated");
  u.resets = readTime(object, "resets");
  return u;
}

}  // namespace quillon
