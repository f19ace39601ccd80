#pragma once
// Suspends the calling coroutine until `ready()` holds, checked under `mu`; the waker moves the
// Waiter out of `slot` (under `mu`) and resumes it. One waiter per slot.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/waiter.h"

namespace quillon::core::h2 {

template <class Ready>
boost::asio::awaitable<void> waitUntil(std::mutex& mu, Waiter& slot, Ready ready) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&mu, &slot, ready](auto handler) {
        Waiter w = Waiter::of(std::move(handler));
        {
          std::lock_guard hold(mu);
          if (!ready()) {
            slot = std::move(w);
            return;
          }
        }
        std::move(w).resume();
      },
      boost::asio::use_awaitable);
}

}  // namespace quillon::core::h2
