#pragma once
// A point in time with microsecond precision, as the stored model and the service use it.
// Always held in UTC; a text without an offset is read as local time.

#include <QString>
#include <compare>
#include <cstdint>
#include <optional>

namespace quillon {

struct DateTime {
  int64_t micros = 0;  // since 1970-01-01T00:00:00Z

  static DateTime fromSecondsSinceEpoch(int64_t seconds) { return DateTime{seconds * 1'000'000}; }
  static DateTime now();
  auto operator<=>(const DateTime&) const = default;
};

// ISO 8601 date, or date and time with optional fraction (up to microseconds; more digits
// are cut) and offset. None when the text is not such a value or a field is out of range.
std::optional<DateTime> parseIso8601(const QString& text);

// Extended format with milliseconds and "Z"; microseconds only when not zero.
QString toIso8601(DateTime time);

}  // namespace quillon
