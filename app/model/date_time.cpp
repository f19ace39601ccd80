/*
 * Converts between ISO 8601 text and a DateTime, which counts microseconds from 1970-01-01 UTC.
 * parseIso8601 checks the fields, builds the wall time with daysFromCivil and subtracts the zone's
 * offset. toIso8601 splits the count into days and a rest and gets the date back from
 * civilFromDays.
 */
#include "app/model/date_time.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace quillon {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day at the end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well: -1 gives era -1 and yoe 399, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and the result is 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so mp 10 is January; the return adds the year that January and
  // February were moved back by.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, or kDays is read out of bounds; parseIso8601 tests the month before it calls
// this.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

}  // namespace

DateTime DateTime::now() { return DateTime{QDateTime::currentMSecsSinceEpoch() * 1000}; }

std::optional<DateTime> parseIso8601(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s?(Z|z|[+-]\d\d(?::?\d\d)?)?)?$)"));
  const auto m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const int64_t year = m.captured(1).toLongLong();
  const unsigned month = m.captured(2).toUInt();
  const unsigned day = m.captured(3).toUInt();
  const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int64_t micros = 0;
  // The fraction is padded or cut to six digits, not rounded: "5" gives 500000 and "1234567" gives
  // 123456.
  if (const QString fraction = m.captured(7); !fraction.isEmpty())
    micros = (fraction.left(6) + QString(6 - std::min<qsizetype>(6, fraction.size()), u'0')).toLongLong();

  // The fields read as if they were UTC; the branches below correct this by the offset.
  const int64_t wall =
      daysFromCivil(year, month, day) * kMicrosPerDay + ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;

  const QString zone = m.captured(8);
  if (zone.isEmpty()) {
    // No offset: local wall time, and the system's zone rules say which instant it was.
    const QDateTime local(QDate(int(year), int(month), int(day)), QTime(hour, minute, second),
                          QTimeZone::systemTimeZone());
    // If Qt finds no valid local time, the offset is 0 and the fields count as UTC.
    const int64_t offset = local.isValid() ? local.offsetFromUtc() : 0;
    return DateTime{wall - offset * kMicrosPerSecond};
  }
  if (zone == u"Z" || zone == u"z") return DateTime{wall};
  // An offset ahead of UTC is subtracted: 12:00+02:00 becomes 10:00 UTC.
  const int sign = zone[0] == u'-' ? -1 : 1;
  QString digits = zone.mid(1);
  digits.remove(u':');
  const int offsetHours = digits.left(2).toInt();
  const int offsetMinutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
  if (offsetMinutes > 59) return std::nullopt;
  return DateTime{wall - sign * (offsetHours * 60 + offsetMinutes) * 60 * kMicrosPerSecond};
}

QString toIso8601(DateTime time) {
  int64_t days = time.micros / kMicrosPerDay;
  int64_t rest = time.micros % kMicrosPerDay;
  // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1
  // with rest 86399999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  const int64_t seconds = rest / kMicrosPerSecond;
  const int64_t micros = rest % kMicrosPerSecond;
  QString year;
  // Years beyond four digits get a sign and six digits, such as +012345, a form parseIso8601
  // accepts.
  if (c.year >= 0 && c.year <= 9999)
    year = QStringLiteral("%1").arg(c.year, 4, 10, QLatin1Char('0'));
  else
    year = (c.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QStringLiteral("%1").arg(c.year < 0 ? -c.year : c.year, 6, 10, QLatin1Char('0'));
  QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                     .arg(year)
                     .arg(c.month, 2, 10, QLatin1Char('0'))
                     .arg(c.day, 2, 10, QLatin1Char('0'))
                     .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                     .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                     .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                     .arg(micros / 1000, 3, 10, QLatin1Char('0'));
  // Three more digits appear only when needed: 5000 microseconds print as .005, 5001 as .005001.
  if (micros % 1000 != 0) text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
  return text + u'Z';
}

}  // namespace quillon
