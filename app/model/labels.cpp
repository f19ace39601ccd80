/*
 * Builds Russian display texts: the noun form follows the last digits of a count, and the unit
 * follows repeated division by 1024.
 */
#include "app/model/labels.h"

namespace quillon {

QString serverCountLabel(int64_t count) {
  // The second remainder keeps negative counts in 0..99: -1 gives 99.
  const int64_t mod100 = ((count % 100) + 100) % 100;
  const int64_t mod10 = ((count % 10) + 10) % 10;
  const char16_t* word = u"серверов";
  // 11 to 14 keep the default form, while 21 and 22 do not.
  if (mod100 < 11 || mod100 > 14) {
    if (mod10 == 1)
      word = u"сервер";
    else if (mod10 >= 2 && mod10 <= 4)
      word = u"сервера";
  }
  return QString::number(count) + u' ' + QString::fromUtf16(word);
}

QString bytesLabel(std::optional<int64_t> bytes) {
  if (!bytes) return QStringLiteral("Нет данных");
  if (*bytes < 1024) return QString::number(*bytes) + QStringLiteral(" Б");
  static const char16_t* kUnits[] = {u"КБ", u"МБ", u"ГБ", u"ТБ"};
  double v = double(*bytes) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  const QString number = QString::number(v, 'f', v < 10 ? 1 : 0);
  return number + u' ' + QString::fromUtf16(kUnits[unit]);
}

}  // namespace quillon
