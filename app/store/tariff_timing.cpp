/*
 * Builds the usage labels in a fixed order, leaving out the label of a figure that is missing; the
 * saved-data mark comes last.
 */
#include "app/store/tariff_timing.h"

#include "app/access_presentation.h"
#include "app/model/labels.h"

namespace quillon {

QStringList tariffTiming(const Usage& usage, bool saved) {
  QStringList parts;
  if (!usage.upload && !usage.download && !usage.total && !usage.expires && !usage.resets) return parts;
  if (usage.expires) parts << QStringLiteral("Тариф до ") + dateTimeLabel(*usage.expires);
  if (usage.resets) parts << QStringLiteral("Сброс VLESS ") + dateTimeLabel(*usage.resets);
  // One known direction is enough, as the missing one counts as 0: 300 bytes up and no download
  // figure give 300.
  if (usage.upload || usage.download)
    parts << QStringLiteral("Использовано VLESS ") + bytesLabel(usage.upload.value_or(0) + usage.download.value_or(0));
  if (usage.total && *usage.total > 0) parts << QStringLiteral("Лимит VLESS ") + bytesLabel(*usage.total);
  if (saved) parts << QStringLiteral("Сохранённые данные");
  return parts;
}

}  // namespace quillon
