/*
 * Reads a subscription text into a list of servers. The text is size-checked, stripped of a byte
 * order mark, decoded from Base64 if it has no known plain start, and then read as JSON or as
 * lines according to its first non-space character. Both readers collect through add(), which
 * enforces the server limit. One bad link or configuration throws and refuses the whole text, and
 * an empty result is an error too.
 */
#include "app/errors/errors.h"
#include "app/model/base64.h"
#include "app/model/node.h"
#include "app/model/utf8.h"

namespace quillon {

namespace {

[[noreturn]] void tooMany() { throw FormatError(QStringLiteral("В подписке больше 500 серверов")); }

QString decodedText(const QString& text) {
  // Anything without one of these starts is taken for Base64; a failed decode and bytes that are
  // not UTF-8 give the same message.
  if (text.startsWith(QStringLiteral("vless://")) || text.startsWith(u'{') || text.startsWith(u'[')) return text;
  const auto failed = [] {
    return FormatError(QStringLiteral(
        "Нужна JSON-подписка Xray, VLESS-ссылка или Base64-подписка"));
  };
  auto bytes = decodeBase64Lenient(text);
  if (!bytes) throw failed();
  auto decoded = decodeUtf8Strict(*bytes);
  if (!decoded) throw failed();
  return *decoded;
}

void add(std::vector<Node>& nodes, Node node) {
  if (nodes.size() >= size_t(kMaxServers)) tooMany();
  nodes.push_back(std::move(node));
}

// The first of "remarks", "remark", "name" that is present and not null.
Json itemName(const Json& item) {
  // The first non-null member wins even if it is not a text; _nodesFromOutbound then ignores it
  // and picks another name.
  for (const char* key : {"remarks", "remark", "name"})
    if (auto it = item.find(key); it != item.end() && !it->is_null()) return *it;
  return nullptr;
}

std::vector<Node> fromJson(const QString& text) {
  auto parsed = parseJson(toUtf8(text));
  if (!parsed) throw FormatError(QStringLiteral("Некорректный JSON подписки"));
  // A lone object is wrapped in a list so that one loop serves both shapes.
  Json items = parsed->is_array() ? std::move(*parsed) : Json::array({std::move(*parsed)});
  // Stops an oversized list before any item is read. add() still has to count, because one item
  // can yield many servers.
  if (items.size() > size_t(kMaxServers)) tooMany();

  std::vector<Node> nodes;
  for (const Json& item : items) {
    if (item.is_string() && item.get_ref<const std::string&>().starts_with("vless://")) {
      add(nodes, Node::parse(fromUtf8(item.get<std::string>())));
      continue;
    }
    if (!item.is_object()) throw FormatError(QStringLiteral("Этот формат JSON-подписки Xray не поддерживается"));
    const Json name = itemName(item);
    auto outbounds = item.find("outbounds");
    // An item without an "outbounds" list is tried as an outbound object itself.
    const bool listed = outbounds != item.end() && outbounds->is_array();
    const Json& candidates = listed ? *outbounds : item;
    bool anyVless = false;
    auto take = [&](const Json& outbound) {
      if (!outbound.is_object()) return;
      auto protocol = outbound.find("protocol");
      // Outbounds of other protocols are skipped without an error; the item fails only if none of
      // them is VLESS.
      if (protocol == outbound.end() || *protocol != "vless") return;
      anyVless = true;
      for (Node& n : _nodesFromOutbound(outbound, name)) add(nodes, std::move(n));
    };
    if (listed)
      for (const Json& outbound : candidates) take(outbound);
    else
      take(candidates);
    if (!anyVless) throw FormatError(QStringLiteral("В JSON-конфигурации нет VLESS-серверов"));
  }
  return nodes;
}

std::vector<Node> fromLines(const QString& text) {
  std::vector<Node> nodes;
  qsizetype start = 0;
  const qsizetype n = text.size();
  while (start <= n) {
    // The second inner loop swallows a whole run of breaks, so "\r\n" and blank lines count as one
    // separator: "a\r\n\r\nb" gives just "a" and "b".
    qsizetype end = start;
    while (end < n && text[end] != u'\n' && text[end] != u'\r') ++end;
    QStringView line = QStringView(text).mid(start, end - start).trimmed();
    if (!line.isEmpty()) add(nodes, Node::parse(line.toString()));
    while (end < n && (text[end] == u'\n' || text[end] == u'\r')) ++end;
    if (end >= n) break;
    start = end;
  }
  return nodes;
}

}  // namespace

std::vector<Node> parseSubscription(const QString& input) {
  if (input.size() > kMaxSubscriptionChars) throw FormatError(QStringLiteral("Подписка слишком большая"));
  QString text = input.startsWith(QChar(0xFEFF)) ? input.mid(1) : input;
  // Trimming comes first because decodedText looks at the very first characters.
  text = decodedText(text.trimmed());

  // Decoded Base64 may itself begin with white space, so the first real character is searched for
  // again.
  qsizetype first = 0;
  while (first < text.size() && text[first].isSpace()) ++first;
  const bool json = first < text.size() && (text[first] == u'{' || text[first] == u'[');
  std::vector<Node> nodes = json ? fromJson(text) : fromLines(text);
  if (nodes.empty()) throw FormatError(QStringLiteral("В подписке нет серверов"));
  return nodes;
}

}  // namespace quillon
