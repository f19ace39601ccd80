/*
 * Checks a share link and makes a Node from it. Node::parse takes the link apart through
 * ShareLink::read, tests scheme, user id, address, security and transport in turn, and throws at
 * the first failure. The Node keeps only the trimmed link text and a display name, so the parts
 * are read again when the outbound object is built.
 */
#include "app/errors/errors.h"
#include "app/model/node.h"
#include "app/model/share_link.h"

namespace quillon {

ShareLink ShareLink::read(const QString& text) {
  ShareLink link{Uri::parse(text), {}};
  // Without a query the list stays empty and every lookup gives its fallback.
  if (link.uri.query) link.parameters = formParameters(*link.uri.query);
  return link;
}

QString ShareLink::parameter(const QString& name, const QString& fallback) const {
  return firstParameter(parameters, name).value_or(fallback);
}

// 8-4-4-4-12 hex digits, checked by hand: this runs once per server of every subscription.
bool isUuid(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < 36; ++i) {
    const char16_t c = text[i].unicode();
    // The dashes follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, then 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

bool isOneOf(const QString& value, std::initializer_list<const char16_t*> allowed) {
  for (const char16_t* a : allowed)
    if (value == QStringView(a)) return true;
  return false;
}

bool truthy(const std::optional<QString>& value) { return value && (*value == u"1" || *value == u"true"); }

}  // namespace

Node Node::parse(const QString& link) {
  const QString text = link.trimmed();
  const ShareLink share = ShareLink::read(text);
  const Uri& uri = share.uri;
  if (uri.scheme != u"vless") throw FormatError(QStringLiteral("Поддерживаются VLESS-ссылки"));
  // The user info is still percent-encoded here, so an id written with escapes is refused.
  if (!isUuid(uri.userInfo) || uri.host.isEmpty() || uri.port < 1 || uri.port > 65535)
    throw FormatError(QStringLiteral("Некорректная VLESS-ссылка"));

  const QString security = share.parameter(QStringLiteral("security"), QStringLiteral("none"));
  const QString type = share.parameter(QStringLiteral("type"), QStringLiteral("tcp"));
  if (!isOneOf(security, {u"reality", u"tls", u"none"}) ||
      !isOneOf(type, {u"tcp", u"raw", u"ws", u"grpc", u"xhttp", u"httpupgrade"}))
    throw FormatError(QStringLiteral("Этот транспорт не поддерживается"));

  if (security == u"reality") {
    const QString key = share.parameter(QStringLiteral("pbk"), QString());
    // "serverName" counts only when "sni" is absent; an "sni" that is present but empty wins and
    // fails the check below.
    const QString sni = share.parameter(QStringLiteral("sni"))
                            .value_or(share.parameter(QStringLiteral("serverName"), QString()));
    if (key.isEmpty() || sni.isEmpty()) throw FormatError(QStringLiteral("В Reality-ссылке отсутствуют ключ или SNI"));
  }
  if (truthy(share.parameter(QStringLiteral("allowInsecure"))) || truthy(share.parameter(QStringLiteral("insecure"))))
    throw FormatError(QStringLiteral("Небезопасная проверка TLS не поддерживается"));

  QString name = uri.host;
  // A fragment with bad escapes is used as written rather than refusing the whole link.
  if (uri.fragment && !uri.fragment->isEmpty()) name = percentDecode(*uri.fragment).value_or(*uri.fragment);
  return Node(text, name);
}

}  // namespace quillon
