/*
 * Gives CoreErrc values their texts and the category that sets them apart from other libraries'
 * codes with the same number.
 */
#include "core/stream/core_error.h"

#include <string>

namespace quillon::core {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quillon.core"; }
  std::string message(int value) const override {
    switch (static_cast<CoreErrc>(value)) {
      case CoreErrc::badVlessResponse: return "invalid vless response header";
      case CoreErrc::badWebSocketFrame: return "invalid websocket frame";
      case CoreErrc::frameTooLarge: return "frame too large";
      case CoreErrc::upstreamFailed: return "upstream connection failed";
      case CoreErrc::connectionCancelled: return "connection cancelled";
      case CoreErrc::idleTimeout: return "connection idle timeout";
      case CoreErrc::upgradeFailed: return "transport upgrade failed";
    }
    // Reached only by a number outside the enum, such as 0. With no default in the switch, a
    // compiler can warn when a new CoreErrc lacks its text.
    return "unknown core error";
  }
};

}  // namespace

const boost::system::error_category& coreCategory() {
  static const Category category;
  return category;
}

}  // namespace quillon::core
