#pragma once
// A "vless://" link taken apart: what both the link check and the outbound builder read.

#include <QString>
#include <utility>
#include <vector>

#include "app/model/uri.h"

namespace quillon {

struct ShareLink {
  Uri uri;
  std::vector<std::pair<QString, QString>> parameters;

  // Throws FormatError when the text is not a URI or its query escapes are bad.
  static ShareLink read(const QString& text);
  QString parameter(const QString& name, const QString& fallback) const;
  std::optional<QString> parameter(const QString& name) const { return firstParameter(parameters, name); }
};

// The user id form of VLESS: a UUID text.
bool isUuid(const QString& text);

}  // namespace quillon
