#pragma once
// An outbound handler: where connections leave the core. The core's own outbounds implement
// it, and so may its user (a handler that forwards to an exchangeable target, say).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/destination.h"
#include "core/link.h"

namespace quillon::core {

// What an outbound is told about one connection.
struct Context {
  std::string inboundTag;  // empty for connections the core's user opened itself
  Destination destination;
  CancelScopePtr cancel;   // cancelled: end the connection at once
};

class Handler {
 public:
  virtual ~Handler() = default;

  virtual std::string tag() const = 0;
  virtual Status start() = 0;
  // Ends every connection of the handler; later connections are refused.
  virtual Status close() = 0;
  // Carries one connection until it ends or `context.cancel` is cancelled; closes `link`
  // before it returns. Called from many connections at once.
  virtual boost::asio::awaitable<void> dispatch(Context context, Link link) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace quillon::core
