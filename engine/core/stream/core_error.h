#pragma once
// Error codes of the proxy core's own streams, so a failure deep in a layer (a lying server, a
// refused upgrade) reaches the other end of a connection with its meaning intact.

#include <boost/system/error_code.hpp>

namespace quillon::core {

enum class CoreErrc {
  badVlessResponse = 1,
  badWebSocketFrame,
  frameTooLarge,
  upstreamFailed,
  connectionCancelled,
  idleTimeout,
  upgradeFailed,
};

const boost::system::error_category& coreCategory();

inline boost::system::error_code make_error_code(CoreErrc e) {
  return {static_cast<int>(e), coreCategory()};
}

}  // namespace quillon::core

template <>
struct boost::system::is_error_code_enum<quillon::core::CoreErrc> : std::true_type {};
