/*
 * Passes deep links on to two QML properties and sends the tray one fixed state during
 * construction. Links already waiting in the stream and links that arrive later both go through
 * receive, which keeps the newest link and a running count.
 */
#include "app/qml/placeholder_home.h"

#include <QVariantMap>

#include "app/links/link_stream.h"

namespace quillon {

PlaceholderHome::PlaceholderHome(Messenger& messenger, LinkStream& links)
    : _tray(messenger, QStringLiteral("online.quillon/tray"), ChannelSide::Ui) {
  connect(&links, &LinkStream::linkReceived, this, &PlaceholderHome::receive);
  for (const QString& link : links.takePending()) receive(link);

  const QVariantMap state{
      {QStringLiteral("vlessTitle"), QStringLiteral("Включить VLESS · Сервер не выбран")},
      {QStringLiteral("vlessProfile"), QStringLiteral("Сервер не выбран")},
      {QStringLiteral("vlessCommand"), QVariant()},
      {QStringLiteral("wireguardTitle"), QStringLiteral("Включить WireGuard · Конфигурация не выбрана")},
      {QStringLiteral("wireguardProfile"), QStringLiteral("Конфигурация не выбрана")},
      {QStringLiteral("wireguardCommand"), QVariant()},
  };
  // A shell without a tray, or one that refuses, leaves the menu as it was: nothing to do.
  auto sent = _tray.invokeMethod(QStringLiteral("update"), state);
  sent.then([](const async::Future<QVariant>&) {});
}

void PlaceholderHome::receive(const QString& link) {
  _lastLink = link;
  // The count changes even when the same link arrives twice, which lastLink alone would not show.
  ++_linkCount;
  Q_EMIT linksChanged();
}

}  // namespace quillon
