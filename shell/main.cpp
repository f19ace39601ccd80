// quillon: process entry of the desktop shell. A repeated start hands its arguments to the
// running instance before anything else and ends; the first start becomes that instance, shows
// the main window and the tray, and runs until "Выйти", SIGTERM or the session's end.

#include <QApplication>
#include <QLockFile>
#include <QTextStream>

#include "app/app_info.h"
#include "app/channel/method_channel.h"
#include "app/links/link_stream.h"
#include "quillon/build_settings.h"
#include "shell/arguments.h"
#include "shell/instance/hand_off.h"
#include "shell/instance/instance_server.h"
#include "shell/main_window.h"
#include "shell/termination.h"

using namespace quillon;
using namespace quillon::shell;

namespace {

void say(const QString& text) { QTextStream(stderr) << "quillon: " << text << '\n'; }

bool haveDisplay() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  const QStringList arguments = commandLineArguments(argc, argv);
  // Answered before the hand-off and without a display, so that scripts and package checks can
  // ask any machine.
  if (arguments == QStringList{QStringLiteral("--version")}) {
    QString build = QString::fromLatin1(settings::kBuildNumber);
    QTextStream(stdout) << appName() << ' ' << appVersion() << (build.isEmpty() ? QString() : " (" + build + ")")
                        << '\n';
    return 0;
  }
  const QString socketPath = instanceSocketPath();

  HandOffOutcome outcome = handOff(socketPath, arguments);
  // Two first starts at once: one takes the socket over, the other then hands off to it.
  QLockFile takeOver(socketPath + QStringLiteral(".lock"));
  if (outcome == HandOffOutcome::NoInstance) {
    if (!takeOver.tryLock(10000)) say(QStringLiteral("cannot lock %1; starting anyway").arg(takeOver.fileName()));
    outcome = handOff(socketPath, arguments);
  }
  switch (outcome) {
    case HandOffOutcome::Taken:
      return 0;
    case HandOffOutcome::Unanswered:
      say(QStringLiteral("a running instance does not answer at %1").arg(socketPath));
      return 1;
    case HandOffOutcome::Foreign:
      say(QStringLiteral("%1 belongs to another user; later starts cannot reach this one").arg(socketPath));
      break;
    case HandOffOutcome::NoInstance:
      break;
  }

  if (!haveDisplay()) {
    say(QStringLiteral("no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)"));
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(appName());
  QApplication::setApplicationVersion(appVersion());
  QApplication::setApplicationDisplayName(QStringLiteral("Quillon"));
  QApplication::setDesktopFileName(QStringLiteral("quillon"));
  // The window hides to the tray; only "Выйти" and the signals end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  InstanceServer instance;
  if (outcome == HandOffOutcome::NoInstance && !instance.listen(socketPath))
    say(QStringLiteral("cannot listen at %1: %2").arg(socketPath, instance.errorString()));
  if (takeOver.isLocked()) takeOver.unlock();

  LinkStream links;
  Messenger messenger;
  for (const QString& link : LinkStream::linksIn(arguments)) links.push(link);

  MainWindow window(messenger, links);
  if (!window.create()) return 1;
  QObject::connect(&instance, &InstanceServer::activated, &window, [&](const QStringList& handed) {
    for (const QString& link : LinkStream::linksIn(handed)) links.push(link);
    window.open();
  });
  QObject::connect(&window, &MainWindow::exitRequested, &application, &QApplication::quit);
  quitOnTerminationSignals(application);
  return application.exec();
}
