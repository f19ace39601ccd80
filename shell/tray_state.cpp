/*
 * Turns the user interface's update map into the texts the tray shows. Values are read leniently
 * one by one, and the two profile names are shortened before they become tooltip lines.
 */
#include "shell/tray_state.h"

#include <QVariantMap>

namespace quillon::shell {

namespace {
QString textOf(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QString::fromLatin1(key));
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}
}  // namespace

bool TrayMenuState::applyUpdate(const QVariant& argument) {
  if (argument.typeId() != QMetaType::QVariantMap) return false;
  const QVariantMap map = argument.toMap();
  vlessTitle = textOf(map, "vlessTitle");
  vlessCommand = textOf(map, "vlessCommand");
  wireguardTitle = textOf(map, "wireguardTitle");
  wireguardCommand = textOf(map, "wireguardCommand");
  tooltip = trayTooltip(textOf(map, "vlessProfile"), textOf(map, "wireguardProfile"));
  return true;
}

QString trayTooltip(const QString& vlessProfile, const QString& wireguardProfile) {
  // At most 8 + 46 units for the first line and 13 + 46 for the second with its line break: 113 in
  // total, below kTooltipUnits.
  return QStringLiteral("VLESS · ") + firstUnits(vlessProfile, kTooltipProfileUnits) +
         QStringLiteral("\nWireGuard · ") + firstUnits(wireguardProfile, kTooltipProfileUnits);
}

QString firstUnits(const QString& text, qsizetype units) {
  // With a limit of 46 and a high surrogate at index 45, the result has 45 units.
  if (text.size() <= units) return text;
  // Half a pair is no character: a lone surrogate would show as a replacement sign.
  if (units > 0 && text.at(units - 1).isHighSurrogate()) --units;
  return text.left(units);
}

}  // namespace quillon::shell
