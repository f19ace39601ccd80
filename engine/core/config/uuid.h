#pragma once
// VLESS user ids: a UUID in text (dashes optional), or a short text mapped to a UUIDv5 in the
// nil namespace, as the reference core does.

#include <string_view>

#include "base/result.h"
#include "core/config/config.h"

namespace quillon::core {

Result<UserId> parseUserId(std::string_view text);

}  // namespace quillon::core
