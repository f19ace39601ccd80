#include "app/home/home_qml.h"

#include <QGuiApplication>

#include "app/channel/channel_port.h"
#include "app/links/link_stream.h"

namespace quillon {

HomeController* createHomeController(Messenger& messenger, LinkStream& links) {
  HomeEnvironment env =
      HomeEnvironment::platform(std::make_shared<ChannelPort>(messenger, QStringLiteral("online.quillon/tray")));
  // This shell serves no "online.quillon/vpn"; the controller treats the unserved channel as
  // "not a television" and drops notifications.
  env.vpnChannel = std::make_shared<ChannelPort>(messenger, QStringLiteral("online.quillon/vpn"));
  auto* home = new HomeController(std::move(env));
  // A television's sign-in on a desktop: for trying the TV flow, which no desktop reports.
  if (qEnvironmentVariable("QUILLON_TV") == QStringLiteral("1")) home->forceTv(true);
  QObject::connect(&links, &LinkStream::linkReceived, home, &HomeController::receiveConnectLink);
  for (const QString& link : links.takePending()) home->receiveConnectLink(link);
  // The window coming back to the foreground is "resumed"; becoming active the first time is
  // the start itself, which polls on its own.
  auto wasActive = std::make_shared<bool>(false);
  auto leftActive = std::make_shared<bool>(false);
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, home,
                   [home, wasActive, leftActive](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) {
                       if (*wasActive && *leftActive) home->resumed();
                       *wasActive = true;
                       *leftActive = false;
                     } else if (*wasActive) {
                       *leftActive = true;
                     }
                   });
  home->start();
  return home;
}

}  // namespace quillon
