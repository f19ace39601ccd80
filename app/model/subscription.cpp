/*
 * Maps a subscription to its saved JSON form and back, leaving servers and usage to their own
 * converters. Reading demands id, name and the server list, and refuses optional texts and flags
 * of the wrong type. Optional members that are missing keep the struct's defaults. One unreadable
 * server throws and fails the whole subscription.
 */
#include "app/model/subscription.h"

#include "app/errors/errors.h"

namespace quillon {

namespace {

// Absent is written as null, which readOptionalText turns back into an empty optional, as it does
// a missing member.
Json optionalText(const std::optional<QString>& v) { return v ? Json(toUtf8(*v)) : Json(nullptr); }

std::optional<QString> readOptionalText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(QStringLiteral("Subscription member \"%1\" is not a text").arg(QLatin1String(key)));
  return fromUtf8(it->get_ref<const std::string&>());
}

}  // namespace

Json Subscription::toJson() const {
  Json j = Json::object();
  j["id"] = toUtf8(id);
  j["name"] = toUtf8(name);
  j["url"] = optionalText(url);
  j["quillon"] = quillon;
  Json list = Json::array();
  for (const Node& n : nodes) list.push_back(n.toJson());
  j["nodes"] = std::move(list);
  j["usage"] = usage.toJson();
  j["accessState"] = optionalText(accessState);
  // Empty capabilities are left out; reading then keeps the default empty object, so the round
  // trip compares equal.
  if (capabilities.is_object() && !capabilities.empty()) j["capabilities"] = capabilities;
  return j;
}

Subscription Subscription::fromJson(const Json& object) {
  if (!object.is_object()) throw TypeError(QStringLiteral("Subscription is not an object"));
  Subscription s;
  auto id = textMember(object, "id");
  auto name = textMember(object, "name");
  // textMember gives none both for a missing member and for a wrong type, so one message covers
  // both.
  if (!id || !name) throw TypeError(QStringLiteral("Subscription needs the texts \"id\" and \"name\""));
  s.id = std::move(*id);
  s.name = std::move(*name);
  s.url = readOptionalText(object, "url");
  if (auto it = object.find("quillon"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) throw TypeError(QStringLiteral("Subscription member \"quillon\" is not a boolean"));
    s.quillon = it->get<bool>();
  }
  auto nodes = object.find("nodes");
  if (nodes == object.end() || !nodes->is_array())
    throw TypeError(QStringLiteral("Subscription member \"nodes\" is not a list"));
  for (const Json& n : *nodes) s.nodes.push_back(Node::fromJson(n));
  auto usage = object.find("usage");
  s.usage = (usage == object.end() || usage->is_null()) ? Usage{} : Usage::fromJson(*usage);
  s.accessState = readOptionalText(object, "accessState");
  // Unlike the other members, a value of the wrong type is ignored here rather than refused.
  if (auto it = object.find("capabilities"); it != object.end() && it->is_object()) s.capabilities = *it;
  return s;
}

}  // namespace quillon
