#include "base/async_mutex.h"

namespace quillon {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Uncontended: no suspension, no trip through the scheduler.
  if (auto guard = tryLock()) co_return std::move(*guard);
  co_await asyncAcquire(asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
  std::lock_guard hold(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::enqueue(Waiter waiter) {
  {
    std::lock_guard hold(state_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  std::move(waiter).resume();
}

void AsyncMutex::unlock() {
  Waiter next;
  {
    std::lock_guard hold(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the mutex never looks free in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  std::move(next).resume();
}

}  // namespace quillon
