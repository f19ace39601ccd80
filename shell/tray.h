#pragma once
// The tray icon and its menu: "Открыть Quillon" (the default item, in bold), the VLESS and
// WireGuard items, "Выйти". Every click on the icon opens the same menu; the menu is built
// anew from the state each time it opens, so a choice acts on what the user saw.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "shell/tray_state.h"

namespace quillon::shell {

class Tray : public QObject {
  Q_OBJECT

 public:
  explicit Tray(QObject* parent = nullptr);
  ~Tray() override;

  TrayMenuState& state() { return _state; }
  // Puts the icon into the tray (again); false when there is no tray to put it in.
  bool add();
  bool added() const { return _icon.isVisible(); }
  // Follows a new tooltip of the state.
  void refreshTooltip();
  // The menu as it was built last: what the tests and the accessibility tree read.
  QMenu* menu() { return _menu.get(); }
  // Builds the menu from the state and opens it at the given point.
  void popUp(const QPoint& at);

 Q_SIGNALS:
  void openChosen();
  void exitChosen();
  // The command text of the VLESS or WireGuard item, as it was when the menu was built.
  void commandChosen(const QString& command);

 private:
  void rebuild();

  TrayMenuState _state;
  QSystemTrayIcon _icon;
  std::unique_ptr<QMenu> _menu;
};

}  // namespace quillon::shell
