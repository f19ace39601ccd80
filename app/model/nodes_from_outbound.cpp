/*
 * Turns one outbound object into one Node per user across all its "vnext" entries. Security and
 * transport are checked once for the whole object and gathered in a normalised stream, which is
 * copied into the single-server outbound stored with each Node. The first invalid part throws, so
 * a caller gets either the complete list or nothing. Members that are not picked out here do not
 * reach the stored object.
 */
#include "app/errors/errors.h"
#include "app/model/node.h"
#include "app/model/share_link.h"
#include "app/model/uri.h"

namespace quillon {

namespace {

[[noreturn]] void invalid() { throw FormatError(QStringLiteral("Некорректная VLESS-конфигурация в JSON")); }

bool isOneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (value == a) return true;
  return false;
}

// Takes true, the text "true" and the number 1 alike, because JSON from outside may write a flag
// in several ways.
bool insecureFlag(const Json& v) {
  return (v.is_boolean() && v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>() == "true") ||
         (v.is_number() && v.get<double>() == 1.0);
}

bool nonEmptyText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A wrong type is reported through the flag, which is set but never cleared, so the caller can
// read several members and test them once.
std::string textOr(const Json& object, const char* key, const char* fallback, bool& wrongType) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    wrongType = true;
    return {};
  }
  return it->get<std::string>();
}

QString hostForUri(const QString& address) {
  // Brackets keep the address's own colons apart from the port separator: "FE80::1" with port 443
  // ends up as "[fe80::1]:443".
  if (address.contains(u':')) return u'[' + address.toLower() + u']';
  return percentEncode(address.toLower(), "!$&'()*+,;=");
}

}  // namespace

std::vector<Node> _nodesFromOutbound(const Json& outbound, const Json& name) {
  if (!outbound.is_object()) invalid();
  auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) invalid();
  auto vnext = settings->find("vnext");
  if (vnext == settings->end() || !vnext->is_array()) invalid();

  // Missing or null stream settings act as an empty object, which gives "tcp" and "none" below.
  Json stream = Json::object();
  if (auto it = outbound.find("streamSettings"); it != outbound.end() && !it->is_null()) {
    if (!it->is_object()) invalid();
    stream = *it;
  }
  bool wrongType = false;
  const std::string security = textOr(stream, "security", "none", wrongType);
  const std::string network = textOr(stream, "network", "tcp", wrongType);
  if (wrongType || !isOneOf(security, {"none", "tls", "reality"}) ||
      !isOneOf(network, {"tcp", "raw", "ws", "grpc", "xhttp", "httpupgrade"}))
    throw FormatError(QStringLiteral("Этот транспорт JSON-подписки не поддерживается"));

  // Both blocks are checked whatever "security" says, since both are copied into the normalised
  // stream.
  for (const char* key : {"tlsSettings", "realitySettings"}) {
    auto it = stream.find(key);
    if (it == stream.end() || it->is_null()) continue;
    if (!it->is_object()) invalid();
    if (auto flag = it->find("allowInsecure"); flag != it->end() && insecureFlag(*flag))
      throw FormatError(QStringLiteral("Небезопасная проверка TLS не поддерживается"));
  }

  if (security == "reality") {
    auto reality = stream.find("realitySettings");
    bool ok = reality != stream.end() && reality->is_object() && nonEmptyText(*reality, "serverName");
    // A "publicKey" that is present decides alone: when it is empty, a filled "password" does not
    // help.
    if (ok) ok = reality->contains("publicKey") ? nonEmptyText(*reality, "publicKey") : nonEmptyText(*reality, "password");
    if (!ok) throw FormatError(QStringLiteral("В Reality-конфигурации отсутствуют ключ или SNI"));
  }

  Json normalised = Json::object();
  normalised["network"] = network;
  normalised["security"] = security;
  for (const char* key : {"tlsSettings", "realitySettings", "tcpSettings", "rawSettings", "wsSettings", "grpcSettings",
                          "xhttpSettings", "httpupgradeSettings"}) {
    // Blocks are copied as they are; null ones are dropped so that readers of the result meet no
    // null block.
    if (auto it = stream.find(key); it != stream.end() && !it->is_null()) normalised[key] = *it;
  }

  QString ownName;
  if (name.is_string()) ownName = fromUtf8(name.get<std::string>()).trimmed();
  const std::optional<QString> remarks = textMember(outbound, "remarks");

  if (vnext->empty()) invalid();
  std::vector<Node> nodes;
  for (const Json& entry : *vnext) {
    if (!entry.is_object()) invalid();
    auto address = textMember(entry, "address");
    if (!address || address->trimmed().isEmpty()) invalid();
    auto port = entry.find("port");
    if (port == entry.end() || !port->is_number_integer()) invalid();
    // Large unsigned values become 0 before the signed conversion, which might not hold them.
    // 70000 gives 0, and the range check then refuses it.
    const int64_t portNumber = port->is_number_unsigned() && port->get<uint64_t>() > 65535 ? 0 : port->get<int64_t>();
    if (portNumber < 1 || portNumber > 65535) invalid();
    auto users = entry.find("users");
    if (users == entry.end() || !users->is_array()) invalid();

    for (const Json& user : *users) {
      if (!user.is_object()) invalid();
      auto id = textMember(user, "id");
      if (!id || !isUuid(*id)) invalid();
      Json encryption = "none";
      if (auto it = user.find("encryption"); it != user.end() && !it->is_null()) {
        if (!it->is_string()) invalid();
        encryption = *it;
      }
      auto flow = user.find("flow");
      const bool hasFlow = flow != user.end() && !flow->is_null();
      if (hasFlow && !flow->is_string()) invalid();

      // The name given by the caller comes first, then the outbound's own "remarks", then the
      // address. A blank caller name was trimmed to empty and so falls through.
      QString serverName = !ownName.isEmpty() ? ownName : remarks ? *remarks : *address;
      // This link carries only id, address, port and name. Transport, security and flow exist only
      // in the stored object, so the link alone cannot rebuild the connection.
      const QString uri = QStringLiteral("vless://") + percentEncode(*id, "!$&'()*+,;=:") + u'@' +
                          hostForUri(*address) + u':' + QString::number(portNumber) + u'#' +
                          percentEncode(serverName, "!$&'()*+,;=:@/?");

      Json userObject = Json::object();
      userObject["id"] = toUtf8(*id);
      userObject["encryption"] = encryption;
      if (hasFlow) userObject["flow"] = *flow;
      Json server = Json::object();
      server["address"] = toUtf8(*address);
      server["port"] = portNumber;
      // The explicit array call keeps a one-element list a list; plain braces leave the library to
      // choose between object and array by the shape of the content.
      server["users"] = Json::array({std::move(userObject)});
      Json stored = Json::object();
      stored["tag"] = "proxy";
      stored["protocol"] = "vless";
      stored["settings"] = Json{{"vnext", Json::array({std::move(server)})}};
      stored["streamSettings"] = normalised;

      // Tested before adding, so the 500th server is accepted and the 501st throws. The count
      // covers this one outbound object; a caller joining several needs its own limit.
      if (nodes.size() >= size_t(kMaxServers)) throw FormatError(QStringLiteral("В подписке больше 500 серверов"));
      nodes.emplace_back(uri, serverName, std::move(stored));
    }
  }
  // Entries whose user lists are all empty describe no server at all.
  if (nodes.empty()) invalid();
  return nodes;
}

}  // namespace quillon
