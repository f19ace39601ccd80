// A subscription as a server sends it: response headers (usage counters, the title) and the
// body. Input: header lines "name: value", an empty line, then the body. Only format errors
// may come out; the usage read from the headers is never negative, and the subscription
// comes back whole from the form it is stored in.
#include <cstdint>
#include <QStringList>
#include <cstdlib>

#include "app/errors/errors.h"
#include "app/services/download_subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  qsizetype end = input.indexOf(QStringLiteral("\n\n"));
  if (end < 0) end = input.size();
  quillon::Headers headers;
  for (const QString& line : input.left(end).split(u'\n')) {
    const qsizetype colon = line.indexOf(u':');
    if (colon > 0) headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
  }
  const QString body = input.mid(end + 2);
  try {
    const quillon::Subscription s = quillon::_decodedSubscription(body, headers, QStringLiteral("https://sub.site.test/s"),
                                                                  std::nullopt, QStringLiteral("sub.site.test"));
    if (s.nodes.empty()) std::abort();
    for (const auto& counter : {s.usage.upload, s.usage.download, s.usage.total})
      if (counter && *counter < 0) std::abort();
    const quillon::Subscription stored = quillon::Subscription::fromJson(s.toJson());
    if (stored.nodes.size() != s.nodes.size() || stored.name != s.name) std::abort();
  } catch (const quillon::FormatError&) {
  }
  return 0;
}
