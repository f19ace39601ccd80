#pragma once
// Counts tasks in flight and lets one coroutine wait until none is left. The shutdown of the
// request channel waits on it for the side-by-side replies.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/waiter.h"

namespace quillon {

class TaskCounter {
 public:
  void begin();
  void end();
  std::size_t inFlight() const;

  // Completes once the count is zero (at once if it already is).
  boost::asio::awaitable<void> drained();

 private:
  void enqueue(Waiter waiter);

  mutable std::mutex state_;
  std::size_t count_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace quillon
