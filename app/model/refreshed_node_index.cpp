/*
 * Finds a chosen server again in a refreshed list, first by what it connects to and then by name.
 * The connection is compared as compact JSON of the outbound object, without its tag and with
 * members sorted, so member order makes no difference.
 */
#include <algorithm>

#include "app/model/node.h"

namespace quillon {

namespace {

// Members ordered by UTF-16 code units, recursively; list order kept.
Json canonical(const Json& value) {
  if (value.is_array()) {
    Json list = Json::array();
    for (const Json& item : value) list.push_back(canonical(item));
    return list;
  }
  if (!value.is_object()) return value;
  // Holds pointers into value, which outlives this list, so members are not copied just for
  // sorting.
  std::vector<std::pair<QString, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(fromUtf8(it.key()), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object = Json::object();
  for (const auto& [key, member] : members) object[toUtf8(key)] = canonical(*member);
  return object;
}

// What makes two servers the same connection, whatever they are called.
std::optional<std::string> connectionKey(const Node& node) {
  try {
    Json outbound = node.outbound();
    outbound.erase("tag");
    return compactJson(canonical(outbound));
  } catch (const std::exception&) {
    // A server without a key never matches by connection, since the key sought always has a value.
    return std::nullopt;
  }
}

}  // namespace

int refreshedNodeIndex(const Node& node, const std::vector<Node>& nodes) {
  if (const auto key = connectionKey(node)) {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (connectionKey(nodes[i]) == key) return int(i);
  }
  int match = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name() != node.name()) continue;
    // A name held by two servers is ambiguous, so neither is chosen.
    if (match >= 0) return -1;
    match = int(i);
  }
  return match;
}

}  // namespace quillon
