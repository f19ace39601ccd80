#pragma once
// The e-mailed codes' fields take digits only, at most six of them.

#include <QString>

namespace quillon {

// The first six digits of text, everything else dropped (typed or pasted).
inline QString codeDigits(const QString& text) {
  QString digits;
  for (const QChar c : text)
    if (c >= u'0' && c <= u'9' && digits.size() < 6) digits += c;
  return digits;
}

}  // namespace quillon
