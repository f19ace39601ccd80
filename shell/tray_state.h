#pragma once
// What the tray menu and tooltip show, as the user interface last described it over the tray
// channel ("update" with six text keys), and how the menu is drawn from it.

#include <QString>
#include <QVariant>

namespace quillon::shell {

// Tooltip lines keep this many UTF-16 units of each profile name, so that two lines and their
// labels always fit the 127 units a tray tooltip may hold.
inline constexpr qsizetype kTooltipProfileUnits = 46;
inline constexpr qsizetype kTooltipUnits = 127;

struct TrayMenuState {
  QString vlessTitle = QStringLiteral("VLESS");
  QString vlessCommand;
  QString wireguardTitle = QStringLiteral("WireGuard");
  QString wireguardCommand;
  QString tooltip = QStringLiteral("Quillon");

  // Applies an "update" argument: false, with nothing changed, unless it is a map. A missing
  // key, null or any value that is not a text counts as the empty text.
  bool applyUpdate(const QVariant& argument);
};

// The tooltip for the two profile names.
QString trayTooltip(const QString& vlessProfile, const QString& wireguardProfile);
// The first `units` UTF-16 units of text, one fewer when the cut would split a surrogate pair.
QString firstUnits(const QString& text, qsizetype units);

}  // namespace quillon::shell
