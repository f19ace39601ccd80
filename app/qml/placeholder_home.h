#pragma once
// Stands in for the home controller until the home screen exists: it listens to the deep-link
// stream and mirrors an empty state into the tray (no server, no WireGuard profile, both
// entries without a command), as the home controller does before anything is set up.

#include <QObject>
#include <QString>
#include <memory>

#include "app/channel/method_channel.h"

namespace quillon {

class LinkStream;

class PlaceholderHome : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString lastLink READ lastLink NOTIFY linksChanged)
  Q_PROPERTY(int linkCount READ linkCount NOTIFY linksChanged)

 public:
  PlaceholderHome(Messenger& messenger, LinkStream& links);

  QString lastLink() const { return _lastLink; }
  int linkCount() const { return _linkCount; }

 Q_SIGNALS:
  void linksChanged();

 private:
  void receive(const QString& link);

  MethodChannel _tray;
  QString _lastLink;
  int _linkCount = 0;
};

}  // namespace quillon
