/*
 * Serves HTTPS on a loopback port, driven entirely by the Qt event loop: after the constructor
 * starts listening, requests are handled only while the test pumps that loop. Each socket gathers
 * bytes until the headers end, the request is logged, and the route's answer is written back.
 */
#include "https_test_server.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <stdexcept>

#include "test_certificates.h"

namespace quillon::testing {

HttpsTestServer::HttpsTestServer(Route route, bool trusted) : _route(std::move(route)) {
  const TestCertificates& c = testCertificates();
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // Certificate and key are chosen by the same flag because they must form a pair.
  config.setLocalCertificate(trusted ? c.server : c.untrusted);
  config.setPrivateKey(trusted ? c.serverKey : c.untrustedKey);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  // Replies are written as HTTP/1.1 text, so HTTP/2 must not be negotiated.
  config.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
  _server.setSslConfiguration(config);
  QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
    while (QTcpSocket* s = _server.nextPendingConnection()) serve(static_cast<QSslSocket*>(s));
  });
  // Port 0 lets the system pick a free one, which url() then reports.
  if (!_server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("test server cannot listen");
}

HttpsTestServer::~HttpsTestServer() { _server.close(); }

QString HttpsTestServer::url(const QString& path) const {
  return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpsTestServer::serve(QSslSocket* socket) {
  socket->setParent(&_server);
  // Shared with the readyRead handler, so it lives as long as that connection.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    // Headers may arrive in several reads; until the blank line is there, wait for more.
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0 || buffer->isEmpty()) return;
    const QList<QByteArray> lines = buffer->left(end).split('\n');
    buffer->clear();
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    SeenRequest seen{QString::fromUtf8(first.value(1)), {}};
    for (const QByteArray& line : lines)
      if (line.toLower().startsWith("user-agent:")) seen.userAgent = line.mid(11).trimmed();
    _requests.push_back(seen);

    const TestResponse r = _route(seen.path);
    if (r.silent) return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(r.announcedLength >= 0 ? r.announcedLength : r.body.size()) +
            "\r\nConnection: close\r\n\r\n";
    socket->write(head + r.body);
    // With 100 bytes announced and 10 sent, the socket stays open and the client waits for the
    // other 90.
    if (r.announcedLength < 0 || r.announcedLength <= r.body.size()) socket->disconnectFromHost();
  });
}

}  // namespace quillon::testing
