#pragma once
// Shared bits of the model tests.

#include <QString>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

#include "app/errors/errors.h"
#include "printers.h"

namespace quillon::testing {

inline constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// The message of the FormatError that fn throws, or a marker when it throws none.
inline QString formatMessage(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FormatError& e) {
    return e.message();
  }
  return QStringLiteral("<no FormatError>");
}

}  // namespace quillon::testing

namespace quillon {

// Parameter tables print their label instead of their bytes.
template <typename T>
  requires requires(const T& t) { t.label; }
void PrintTo(const T& t, std::ostream* os) {
  *os << t.label;
}

}  // namespace quillon
