/*
 * Turns fetched subscription text and its headers into a Subscription. A refresh keeps the
 * previous entry's id and a first download gets a random one, while nodes, usage and address are
 * set anew. Header names must already be in lower case, or the title lookup misses.
 */
#include "app/errors/errors.h"
#include "app/model/base64.h"
#include "app/model/secrets.h"
#include "app/model/utf8.h"
#include "app/services/download_subscription.h"

namespace quillon {

namespace {

QString titleFrom(const QString& title, const QString& host) {
  if (!title.startsWith(QStringLiteral("base64:"))) return title;
  auto bytes = decodeBase64Lenient(title.mid(7));
  // A title that cannot be decoded gives way to the host, not to the previous name.
  if (!bytes) return host;
  auto text = decodeUtf8Strict(*bytes);
  return text ? *text : host;
}

}  // namespace

Subscription _decodedSubscription(const QString& text, const Headers& headers, const QString& address,
                                  const std::optional<Subscription>& previous, const QString& host) {
  Subscription s;
  s.nodes = parseSubscription(text);
  const auto title = headers.find(QStringLiteral("profile-title"));
  QString name = title != headers.end() ? title->second : previous ? previous->name : host;
  s.name = titleFrom(name, host);
  s.id = previous ? previous->id : randomSecret();
  s.usage = Usage::fromHeaders(headers, DateTime::now());
  s.url = address;
  s.quillon = false;
  return s;
}

}  // namespace quillon
