/*
 * Accepts connections on the local socket, admits only peers with this process's user id, and
 * gathers each one's bytes until a line end. A line that decodes is confirmed and then emitted as
 * activated. Each connection has its own buffer and timer, so several starts can be served side by
 * side from the event loop.
 */
#include "shell/instance/instance_server.h"

#include <QLocalSocket>
#include <QTimer>
#include <memory>

#include "shell/instance/hand_off_message.h"
#include "shell/instance/peer_credentials.h"

namespace quillon::shell {

namespace {
// A start that connected sends its line at once; one that idles is not ours to wait for.
constexpr int kQuietLimitMs = 5000;
}  // namespace

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listen(const QString& path) {
  // A leftover socket file would make listen fail with the address in use.
  QLocalServer::removeServer(path);
  return _server.listen(path);
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    const std::optional<uint> peer = peerUserId(socket->socketDescriptor());
    if (!peer || *peer != currentUserId()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // As a child of the socket the timer dies with it. Arriving bytes do not restart it, so it
    // bounds the connection's whole life.
    auto* quiet = new QTimer(socket);
    quiet->setSingleShot(true);
    quiet->start(kQuietLimitMs);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto drop = [socket] {
      socket->abort();
      socket->deleteLater();
    };
    connect(quiet, &QTimer::timeout, socket, drop);
    // The line may come in over several readyRead signals; the connected lambda keeps the buffer
    // alive between them.
    auto received = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, received, drop] {
      // Read only what a line may hold, plus one byte to tell an over-long line.
      received->append(socket->read(kMaxHandOffMessage + 1 - received->size()));
      const qsizetype end = received->indexOf('\n');
      if (end < 0) {
        if (received->size() > kMaxHandOffMessage) drop();
        return;
      }
      const std::optional<QStringList> arguments = decodeHandOff(received->left(end));
      if (!arguments) {
        drop();
        return;
      }
      socket->write("ok\n");
      // Unlike abort, this lets the pending confirmation go out before closing.
      socket->disconnectFromServer();
      Q_EMIT activated(*arguments);
    });
  }
}

}  // namespace quillon::shell
