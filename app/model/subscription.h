#pragma once
// A list of servers with its traffic and expiry: the account's own, or an imported one.

#include <QString>
#include <optional>
#include <vector>

#include "app/model/json.h"
#include "app/model/node.h"
#include "app/model/usage.h"

namespace quillon {

struct Subscription {
  QString id;  // "quillon" for the account's own
  QString name;
  std::optional<QString> url;
  bool quillon = false;
  std::vector<Node> nodes;
  Usage usage;
  std::optional<QString> accessState;
  Json capabilities = Json::object();

  Json toJson() const;
  static Subscription fromJson(const Json& object);  // throws TypeError

  bool operator==(const Subscription&) const = default;
};

}  // namespace quillon
