#pragma once
// The reply envelope written for every served request line.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillon::channel {

using Json = nlohmann::ordered_json;

struct Reply {
  std::int64_t id = 0;
  Json result;                 // null when the method has no result or failed
  std::optional<Error> error;  // its text stays inside the engine; only its code is sent
};

// The machine-readable "code" of a failure: "control_dns", a "control_connection_…" text
// itself, or "operation".
std::string replyCode(const Error& error);

// The reply as one line of JSON text followed by a line feed.
std::string encodeReply(const Reply& reply);

}  // namespace quillon::channel
