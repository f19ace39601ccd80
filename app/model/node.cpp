/*
 * Converts a server to and from its saved JSON form; reading checks member types only and does not
 * parse the link.
 */
#include "app/model/node.h"

#include "app/errors/errors.h"

namespace quillon {

Node::Node(QString uri, QString name, std::optional<Json> storedOutbound)
    : _uri(std::move(uri)), _name(std::move(name)), _storedOutbound(std::move(storedOutbound)) {}

Json Node::toJson() const {
  Json j = Json::object();
  j["uri"] = toUtf8(_uri);
  j["name"] = toUtf8(_name);
  // Left out when absent, so a server made from a link reads back without a stored outbound and
  // still compares equal.
  if (_storedOutbound) j["outbound"] = *_storedOutbound;
  return j;
}

Node Node::fromJson(const Json& object) {
  if (!object.is_object()) throw TypeError(QStringLiteral("Server is not an object"));
  auto uri = textMember(object, "uri");
  auto name = textMember(object, "name");
  if (!uri || !name) throw TypeError(QStringLiteral("Server needs the texts \"uri\" and \"name\""));
  std::optional<Json> outbound;
  // Null counts as absent; any other non-object is refused.
  if (auto it = object.find("outbound"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) throw TypeError(QStringLiteral("Server \"outbound\" is not an object"));
    outbound = *it;
  }
  return Node(std::move(*uri), std::move(*name), std::move(outbound));
}

}  // namespace quillon
