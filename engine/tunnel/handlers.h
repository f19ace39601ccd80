#pragma once
// Handlers built from the outbound object a "connect" brings: the same server twice, once for
// tunnelled traffic ("proxy") and once for the health probes ("probe-proxy").

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/handler.h"
#include "core/instance.h"

namespace quillon::tunnel {

// Whatever tag the object carries is replaced by `tag`; its protocol must be exactly
// `protocol`. The handler is not started.
Result<core::HandlerPtr> buildHandler(core::Instance& instance, std::string_view outbound, const std::string& tag,
                                      std::string_view protocol);

Result<std::pair<core::HandlerPtr, core::HandlerPtr>> vpnHandlers(core::Instance& instance,
                                                                   std::string_view outbound);

// What tunnelled traffic is handed to while the server cannot be reached and the kill switch
// is off: straight out.
inline constexpr std::string_view kDirectOutbound = R"({"protocol":"freedom"})";

}  // namespace quillon::tunnel
