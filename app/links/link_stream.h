#pragma once
// The stream of deep links ("quillon://connect?…" and the service's connect addresses) that
// reach the running app: those of its own start and those handed over by later starts. Links
// that arrive before anybody listens are kept for the first listener, so a link given at start
// is not lost while the home screen is still being built.

#include <QObject>
#include <QString>
#include <QStringList>

namespace quillon {

class LinkStream : public QObject {
  Q_OBJECT

 public:
  explicit LinkStream(QObject* parent = nullptr);

  // The links among a start's arguments: every argument that is an absolute URL. Which of
  // them the app can import is the app's decision.
  static QStringList linksIn(const QStringList& arguments);

  void push(const QString& link);
  // Links pushed while nobody listened, oldest first; a listener takes them once it is
  // connected to linkReceived.
  QStringList takePending();

 Q_SIGNALS:
  void linkReceived(const QString& link);

 private:
  QStringList _pending;
};

}  // namespace quillon
