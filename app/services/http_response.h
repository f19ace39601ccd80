#pragma once
// An HTTP answer as the client services read it, whether it came from a server directly or
// through the engine's relay.

#include <QByteArray>
#include <QString>
#include <map>

namespace quillon {

// Header names in lower case.
using Headers = std::map<QString, QString>;

struct HttpResponse {
  int statusCode = 0;
  QByteArray body;
  qint64 contentLength = 0;
  Headers headers;
};

}  // namespace quillon
