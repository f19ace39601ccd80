#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for download tests: each request is answered by
// a route function, one request per connection.

#include <QByteArray>
#include <QList>
#include <QSslServer>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace quillon::testing {

struct TestResponse {
  int status = 200;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  bool silent = false;        // never answer at all
  qint64 announcedLength = -1;  // a Content-Length above the body's size keeps the client waiting
};

struct SeenRequest {
  QString path;
  QByteArray userAgent;
};

class HttpsTestServer {
 public:
  using Route = std::function<TestResponse(const QString& path)>;
  // trusted: the certificate signed by the test CA; else one signed by nobody trusted.
  HttpsTestServer(Route route, bool trusted = true);
  ~HttpsTestServer();

  quint16 port() const { return _server.serverPort(); }
  QString url(const QString& path) const;  // https://127.0.0.1:<port><path>
  const std::vector<SeenRequest>& requests() const { return _requests; }

 private:
  void serve(QSslSocket* socket);

  Route _route;
  QSslServer _server;
  std::vector<SeenRequest> _requests;
};

}  // namespace quillon::testing
