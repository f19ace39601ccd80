#pragma once
// How long a control exchange may still take. Every step of the route is bounded by it.

#include <algorithm>
#include <chrono>

namespace quillon::control {

using Clock = std::chrono::steady_clock;

struct ControlContext {
  Clock::time_point deadline;

  static ControlContext within(Clock::duration limit) { return ControlContext{Clock::now() + limit}; }
  // A context that ends at the earlier of its own end and `limit` from now.
  ControlContext narrowed(Clock::duration limit) const {
    return ControlContext{std::min(deadline, Clock::now() + limit)};
  }
  bool ended() const { return Clock::now() >= deadline; }
};

}  // namespace quillon::control
