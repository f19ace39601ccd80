#include "shell/main_window.h"

#include <QColor>
#include <QIcon>
#include <QQmlError>
#include <QTextStream>

#include "app/qml/app_entry.h"

namespace quillon::shell {

MainWindow::MainWindow(Messenger& messenger, LinkStream& links) : _messenger(messenger), _links(links) {
  setTitle(QStringLiteral("Quillon"));
  // Logical pixels: the toolkit scales them for the screen's density.
  setGeometry(10, 10, 1280, 720);
  // The app's background, so that nothing lighter ever shows between two frames.
  setColor(QColor(0x0B, 0x12, 0x20));
  setResizeMode(QQuickView::SizeRootObjectToView);
}

MainWindow::~MainWindow() {
  // The channel goes before the app's engine, so that nothing the engine still sends while it
  // shuts down reaches a tray that is being destroyed.
  _trayChannel.reset();
  _tray.reset();
}

bool MainWindow::create() {
  setSource(startApp(AppPlatform{_messenger, _links}));
  if (status() != QQuickView::Ready || !rootObject()) {
    QTextStream err(stderr);
    err << "quillon: the user interface cannot be created\n";
    for (const QQmlError& error : errors()) err << error.toString() << '\n';
    return false;
  }
  connect(this, &QQuickWindow::frameSwapped, this, &MainWindow::firstFrame, Qt::QueuedConnection);
  setOpacity(0.0);
  show();

  // While the render thread prepares the first frame. The app's first call on the tray channel
  // is delivered from the event loop, after this returns, so it always finds the handler.
  setIcon(QIcon(QStringLiteral(":/quillon/icons/quillon.svg")));
  _tray = std::make_unique<Tray>();
  _trayChannel = std::make_unique<TrayChannel>(_messenger, *_tray);
  connect(_tray.get(), &Tray::openChosen, this, &MainWindow::open);
  connect(_tray.get(), &Tray::exitChosen, this, &MainWindow::exitRequested);
  _tray->add();
  return true;
}

void MainWindow::firstFrame() {
  if (_drawn) return;
  _drawn = true;
  disconnect(this, &QQuickWindow::frameSwapped, this, &MainWindow::firstFrame);
  if (!_hiddenToTray) setOpacity(1.0);
}

void MainWindow::open() {
  _hiddenToTray = false;
  setOpacity(1.0);
  if (windowStates() & Qt::WindowMinimized)
    showNormal();
  else
    show();
  raise();
  requestActivate();
}

void MainWindow::closeToTray() {
  _hiddenToTray = true;
  if (_tray && _tray->add())
    hide();
  else
    showMinimized();
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::Close) {
    event->ignore();
    closeToTray();
    return true;
  }
  return QQuickView::event(event);
}

}  // namespace quillon::shell
