// quillon: process entry of the desktop shell.

#include <QGuiApplication>
#include <QTimer>

#include "app/app_info.h"

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(quillon::appName());
  QGuiApplication::setApplicationVersion(quillon::appVersion());
  // No window exists yet, so there is nothing to wait for: leave the loop once it ran.
  QTimer::singleShot(0, &application, &QGuiApplication::quit);
  return application.exec();
}
