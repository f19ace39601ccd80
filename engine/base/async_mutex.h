#pragma once
// A mutex for coroutines: `auto lock = co_await mu.lock();` suspends instead of blocking a
// thread, so a holder may itself await (the engine lock is held across a whole connect).
// Waiters are served in arrival order. Safe to use from several threads of one io_context.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "base/waiter.h"

namespace quillon {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> tryLock();

 private:
  template <class Token>
  auto asyncAcquire(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { enqueue(Waiter::of(std::move(handler))); }, token);
  }
  void enqueue(Waiter waiter);
  void unlock();

  std::mutex state_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quillon
