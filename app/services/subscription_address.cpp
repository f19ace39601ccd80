/*
 * Recognizes the service's own subscription addresses and turns connect links into such addresses.
 * Both functions read the text through the same parser, where a failed parse simply means no
 * match. The id comes out in lower case, so links that differ only in its letter case give the
 * same result.
 */
#include "app/services/subscription_address.h"

#include <QRegularExpression>

#include "app/model/uri.h"
#include "quillon/build_settings.h"

namespace quillon {

namespace {

// Lowered because Uri delivers its host in lower case and the comparisons below are
// case-sensitive.
QString serviceHost() { return QString::fromLatin1(settings::kServiceHost).toLower(); }

std::optional<Uri> read(const QString& text) {
  try {
    return Uri::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool isSubscriptionId(const QString& text) {
  static const QRegularExpression form(
      QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
  return form.match(text).hasMatch();
}

std::optional<QString> ownSubscriptionId(const QString& text) {
  const auto uri = read(text);
  if (!uri || uri->scheme != u"https" || uri->host != serviceHost() || uri->hasUserInfo || uri->fragment)
    return std::nullopt;
  // An explicit 443 is the HTTPS default and means the same as naming no port.
  if (uri->port != -1 && uri->port != 443) return std::nullopt;
  const auto segments = uri->pathSegments();
  if (segments.size() != 2 || segments[0] != u"sub" || !isSubscriptionId(segments[1])) return std::nullopt;
  if (uri->query) {
    std::vector<std::pair<QString, QString>> parameters;
    try {
      parameters = formParameters(*uri->query);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // The one parameter accepted is format=json, and only once: format=json&format=json counts to
    // 2 and is refused.
    int formats = 0;
    for (const auto& [key, value] : parameters) {
      if (key != u"format" || value != u"json") return std::nullopt;
      ++formats;
    }
    if (formats > 1) return std::nullopt;
  }
  return segments[1].toLower();
}

std::optional<QString> subscriptionFromConnectLink(const QString& text) {
  const auto uri = read(text);
  if (!uri || uri->hasUserInfo || uri->fragment || uri->port != -1) return std::nullopt;
  const auto segments = uri->pathSegments();
  std::optional<QString> candidate;
  // Two forms carry an id: an HTTPS link on the service host with the path connect2 and the id, or
  // a quillon link with the host connect and the id as its sole segment. Only the second form
  // refuses a query.
  if (uri->scheme == u"https" && uri->host == serviceHost() && segments.size() == 2 && segments[0] == u"connect2")
    candidate = segments[1];
  else if (uri->scheme == u"quillon" && uri->host == u"connect" && segments.size() == 1 && !uri->query)
    candidate = segments[0];
  if (!candidate || !isSubscriptionId(*candidate)) return std::nullopt;
  return QStringLiteral("https://%1/sub/%2?format=json").arg(serviceHost(), candidate->toLower());
}

}  // namespace quillon
