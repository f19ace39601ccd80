/*
 * Tracks a count under a mutex: each begin() needs one matching end(), and the end() that reaches
 * zero resumes every coroutine parked in drained().
 */
#include "base/task_counter.h"

#include <boost/asio/use_awaitable.hpp>

namespace quillon {

namespace asio = boost::asio;

void TaskCounter::begin() {
  std::lock_guard hold(state_);
  ++count_;
}

void TaskCounter::end() {
  std::vector<Waiter> ready;
  {
    std::lock_guard hold(state_);
    if (--count_ == 0) ready.swap(waiters_);
  }
  // The lock is already released here, and the swap took the waiters off the shared list, so each
  // is resumed once.
  for (auto& waiter : ready) {
    std::move(waiter).resume();
  }
}

std::size_t TaskCounter::inFlight() const {
  std::lock_guard hold(state_);
  return count_;
}

void TaskCounter::enqueue(Waiter waiter) {
  {
    std::lock_guard hold(state_);
    if (count_ != 0) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  std::move(waiter).resume();
}

asio::awaitable<void> TaskCounter::drained() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { enqueue(Waiter::of(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace quillon
