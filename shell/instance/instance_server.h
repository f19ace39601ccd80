#pragma once
// The running instance's end of the hand-off: takes the arguments of later starts of the same
// user and confirms each with "ok\n". A connection of another user, a line that is not an
// array of texts, a line longer than the limit or a connection that says nothing for a while is
// dropped without an answer.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace quillon::shell {

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);

  // Listens at path, replacing a socket file that nobody listens on any more (a crashed
  // instance). The caller makes sure that nobody answers there and that no other start
  // takes over at the same time.
  bool listen(const QString& path);
  QString errorString() const { return _server.errorString(); }

 Q_SIGNALS:
  void activated(const QStringList& arguments);

 private:
  void accept();

  QLocalServer _server;
};

}  // namespace quillon::shell
