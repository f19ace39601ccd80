#pragma once
// Traffic and expiry of a subscription.

#include <QString>
#include <cstdint>
#include <map>
#include <optional>

#include "app/model/date_time.h"
#include "app/model/json.h"

namespace quillon {

struct Usage {
  std::optional<int64_t> upload;
  std::optional<int64_t> download;
  std::optional<int64_t> total;  // none, 0 or less: no limit
  std::optional<DateTime> expires;
  std::optional<DateTime> updated;
  std::optional<DateTime> resets;

  bool exhausted() const;
  bool expiredAt(DateTime now) const;
  bool staleAt(DateTime now) const;

  Json toJson() const;
  // Throws TypeError when a member has a type no writer of this form produces.
  static Usage fromJson(const Json& object);
  // From the "subscription-userinfo" header (names in lower case), read at now.
  static Usage fromHeaders(const std::map<QString, QString>& headers, DateTime now);

  bool operator==(const Usage&) const = default;
};


}  // namespace quillon
