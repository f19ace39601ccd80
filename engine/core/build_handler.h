#pragma once
// Turns an outbound object into a handler of an instance (not started).

#include <string_view>

#include "base/result.h"
#include "core/config/config.h"
#include "core/handler.h"

namespace quillon::core {

class Instance;

Result<HandlerPtr> buildHandler(Instance& instance, std::string_view outboundJson);
Result<HandlerPtr> buildHandler(Instance& instance, const OutboundConfig& config);

}  // namespace quillon::core
