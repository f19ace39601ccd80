// The yardstick for the shell's start: the least a Qt Quick window of the same size can do, with
// the same first-frame hand-off (mapped transparent, opaque once the first frame is swapped).

#include <QGuiApplication>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQuickWindow window;
  window.setTitle(QStringLiteral("Quillon"));
  window.resize(1280, 720);
  window.setColor(QColor(0x0B, 0x12, 0x20));
  bool drawn = false;
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [&] {
        if (drawn) return;
        drawn = true;
        window.setOpacity(1.0);
      },
      Qt::QueuedConnection);
  window.setOpacity(0.0);
  window.show();
  return application.exec();
}
