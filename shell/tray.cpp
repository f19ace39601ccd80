#include "shell/tray.h"

#include <QAction>
#include <QCursor>
#include <QIcon>

namespace quillon::shell {

Tray::Tray(QObject* parent) : QObject(parent), _menu(std::make_unique<QMenu>()) {
  _menu->setObjectName(QStringLiteral("trayMenu"));
  _icon.setIcon(QIcon(QStringLiteral(":/quillon/icons/quillon.svg")));
  _icon.setToolTip(_state.tooltip);
  _icon.setContextMenu(_menu.get());
  // The toolkit opens the context menu on a right click by itself; it is rebuilt as it opens.
  connect(_menu.get(), &QMenu::aboutToShow, this, &Tray::rebuild);
  connect(&_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Context) popUp(QCursor::pos());
  });
  rebuild();
}

Tray::~Tray() {
  _icon.setContextMenu(nullptr);
  _icon.hide();
}

bool Tray::add() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  _icon.show();
  return _icon.isVisible();
}

void Tray::refreshTooltip() { _icon.setToolTip(firstUnits(_state.tooltip, kTooltipUnits)); }

void Tray::popUp(const QPoint& at) {
  if (_menu->isVisible()) return;
  // aboutToShow rebuilds it.
  _menu->popup(at);
  _menu->activateWindow();
}

void Tray::rebuild() {
  _menu->clear();
  QAction* open = _menu->addAction(QStringLiteral("Открыть Quillon"));
  open->setObjectName(QStringLiteral("trayOpen"));
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);
  _menu->setDefaultAction(open);
  connect(open, &QAction::triggered, this, &Tray::openChosen);
  _menu->addSeparator();

  auto addCommand = [this](const QString& title, const QString& command, const char* name) {
    // A name with "&" would otherwise lose it to a keyboard mnemonic.
    QAction* action = _menu->addAction(QString(title).replace(u'&', QStringLiteral("&&")));
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(!command.isEmpty());
    // Copies: a later "update" must not change what this menu's item does.
    connect(action, &QAction::triggered, this, [this, command] {
      if (!command.isEmpty()) Q_EMIT commandChosen(command);
    });
  };
  addCommand(_state.vlessTitle, _state.vlessCommand, "trayVless");
  addCommand(_state.wireguardTitle, _state.wireguardCommand, "trayWireGuard");
  _menu->addSeparator();

  QAction* exit = _menu->addAction(QStringLiteral("Выйти"));
  exit->setObjectName(QStringLiteral("trayExit"));
  connect(exit, &QAction::triggered, this, &Tray::exitChosen);
}

}  // namespace quillon::shell
