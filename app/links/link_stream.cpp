/*
 * Picks absolute URLs out of a start's arguments and routes each pushed link either to connected
 * receivers or into the pending list.
 */
#include "app/links/link_stream.h"

#include <QMetaMethod>
#include <QUrl>
#include <utility>

namespace quillon {

LinkStream::LinkStream(QObject* parent) : QObject(parent) {}

QStringList LinkStream::linksIn(const QStringList& arguments) {
  QStringList links;
  for (const QString& argument : arguments) {
    // A bare word such as "start" parses as a relative URL and is dropped.
    const QUrl url(argument, QUrl::StrictMode);
    if (url.isValid() && !url.isRelative()) links.append(argument);
  }
  return links;
}

void LinkStream::push(const QString& link) {
  if (isSignalConnected(QMetaMethod::fromSignal(&LinkStream::linkReceived)))
    Q_EMIT linkReceived(link);
  else
    _pending.append(link);
}

QStringList LinkStream::takePending() { return std::exchange(_pending, {}); }

}  // namespace quillon
