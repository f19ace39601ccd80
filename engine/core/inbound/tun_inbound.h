#pragma once
// The TUN inbound: all traffic routed into the device comes out as connections of the core.
//
// TCP is terminated by the kernel itself (a "system stack"): a SYN A:a → D:d read from the
// device is written back as F:f → G:L, where G is the device's own address, L a local listener
// and F:f a fake peer that routes into the device but is not local. The listener's replies
// come out of the device again and are turned back into D:d → A:a. On accept, F:f finds D:d
// in the flow table. The kernel keeps every TCP state machine; we only swap addresses.
// UDP is carried per flow (source and destination fixed) in user space.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "base/result.h"
#include "core/config/config.h"
#include "core/handler.h"

namespace quillon::core {

class TunInbound {
 public:
  // Hands a connection to the instance; `executor` is the strand its socket lives on (or none).
  using Dispatch = std::function<void(Context, Link, boost::asio::any_io_executor)>;

  // Creates and configures the device, its addresses and routes, and starts carrying packets.
  static Result<std::shared_ptr<TunInbound>> start(boost::asio::any_io_executor executor, const InboundConfig& config,
                                                   Dispatch dispatch);
  virtual ~TunInbound() = default;
  // Stops reading and removes the device with its addresses and routes before it completes.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace quillon::core
