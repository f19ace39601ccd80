/*
 * Produces the outbound object for a server, from the stored JSON if there is one and otherwise by
 * parsing the link again and filling in defaults. encryptedOutbound() sends that result through
 * _nodesFromOutbound, so both origins meet the same checks and come out in the same normalised
 * shape. Only then does it test for encryption. outbound() alone makes none of these checks.
 */
#include <QStringList>

#include "app/errors/errors.h"
#include "app/model/node.h"
#include "app/model/share_link.h"

namespace quillon {

namespace {

Json text(const QString& s) { return Json(toUtf8(s)); }
// Absent values are written as null; _nodesFromOutbound treats a null key or server name as
// missing and refuses the REALITY server.
Json optionalText(const std::optional<QString>& s) { return s ? text(*s) : Json(nullptr); }

Json outboundFromLink(const QString& link) {
  const ShareLink share = ShareLink::read(link);
  const Uri& uri = share.uri;
  // The fallback applies only to an absent parameter: "fp=" gives an empty text, not "chrome". The
  // second helper is for members that must be left out or set to null when the link lacks them.
  auto p = [&](const char* name, const char* fallback) { return share.parameter(QLatin1String(name), QLatin1String(fallback)); };
  auto has = [&](const char* name) { return share.parameter(QLatin1String(name)); };

  const QString network = p("type", "tcp");
  const QString security = p("security", "none");

  Json stream = Json::object();
  stream["network"] = text(network);
  stream["security"] = text(security);
  if (security == u"reality") {
    Json reality = Json::object();
    reality["serverName"] = optionalText(has("sni") ? has("sni") : has("serverName"));
    reality["fingerprint"] = text(p("fp", "chrome"));
    reality["publicKey"] = optionalText(has("pbk"));
    reality["shortId"] = text(p("sid", ""));
    reality["spiderX"] = text(p("spx", "/"));
    stream["realitySettings"] = std::move(reality);
  } else if (security == u"tls") {
    Json tls = Json::object();
    // TLS falls back to the link's host as server name; the REALITY branch has no such fallback.
    tls["serverName"] = text(share.parameter(QStringLiteral("sni"), uri.host));
    tls["fingerprint"] = text(p("fp", "chrome"));
    tls["allowInsecure"] = false;
    if (auto alpn = has("alpn")) {
      Json list = Json::array();
      // "h2,http/1.1" becomes a list of two texts, in the link's order.
      for (const QString& item : alpn->split(u',')) list.push_back(text(item));
      tls["alpn"] = std::move(list);
    }
    stream["tlsSettings"] = std::move(tls);
  }
  // "tcp" and "raw" match no branch and get no settings block.
  if (network == u"ws") {
    Json ws = Json::object();
    ws["path"] = text(p("path", "/"));
    // The host goes into a header object here, while the two HTTP transports below take it as a
    // direct member.
    if (auto host = has("host")) ws["headers"] = Json{{"Host", text(*host)}};
    stream["wsSettings"] = std::move(ws);
  } else if (network == u"grpc") {
    stream["grpcSettings"] = Json{{"serviceName", text(p("serviceName", ""))}};
  } else if (network == u"xhttp") {
    Json xhttp = Json::object();
    xhttp["path"] = text(p("path", "/"));
    if (auto host = has("host")) xhttp["host"] = text(*host);
    xhttp["mode"] = text(p("mode", "auto"));
    stream["xhttpSettings"] = std::move(xhttp);
  } else if (network == u"httpupgrade") {
    Json upgrade = Json::object();
    upgrade["path"] = text(p("path", "/"));
    if (auto host = has("host")) upgrade["host"] = text(*host);
    stream["httpupgradeSettings"] = std::move(upgrade);
  }

  Json user = Json::object();
  // Uri keeps user info encoded, so it is decoded here; if that fails, the raw text is used.
  user["id"] = text(percentDecode(uri.userInfo).value_or(uri.userInfo));
  user["encryption"] = text(p("encryption", "none"));
  if (auto flow = has("flow")) user["flow"] = text(*flow);
  Json server = Json::object();
  server["address"] = text(uri.host);
  // A link without a port gives 0, which the connect check refuses.
  server["port"] = uri.port < 0 ? 0 : uri.port;
  server["users"] = Json::array({std::move(user)});

  Json outbound = Json::object();
  outbound["tag"] = "proxy";
  outbound["protocol"] = "vless";
  outbound["settings"] = Json{{"vnext", Json::array({std::move(server)})}};
  outbound["streamSettings"] = std::move(stream);
  return outbound;
}

}  // namespace

Json Node::outbound() const {
  // Through text and back, so that nothing of the stored object is shared with the caller.
  if (_storedOutbound) return Json::parse(compactJson(*_storedOutbound));
  return outboundFromLink(_uri);
}

Json Node::encryptedOutbound() const {
  const Json built = outbound();
  const std::vector<Node> servers = _nodesFromOutbound(built, Json(toUtf8(_name)));
  // A stored object may list several users or addresses, and each becomes a Node; a connection
  // needs exactly one.
  if (servers.size() != 1) throw FormatError(QStringLiteral("Для подключения выберите один сервер"));
  // _nodesFromOutbound gives every Node a stored outbound, so the optional holds a value. It is
  // copied because the list ends with this call.
  Json checked = *servers.front().storedOutbound();
  const std::string& security = checked["streamSettings"]["security"].get_ref<const std::string&>();
  if (security == "tls" || security == "reality") return checked;
  // Reached only when security is "none". The fixed indexes hold because the normalised object has
  // exactly one entry with one user.
  const Json& encryption = checked["settings"]["vnext"][0]["users"][0]["encryption"];
  if (encryption.is_string() && encryption.get_ref<const std::string&>().starts_with("mlkem768x25519plus."))
    return checked;
  throw FormatError(
      QStringLiteral("Сервер не шифрует VPN-соединение. Выберите профиль с TLS, Reality или шифрованием VLESS."));
}

}  // namespace quillon
