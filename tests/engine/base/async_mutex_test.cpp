/*
 * Exercises AsyncMutex, a lock that coroutines await, for mutual exclusion across threads, service
 * in arrival order and guard ownership. lock() yields a guard, and the hold ends when that guard
 * is released or goes out of scope. yieldSome suspends a holder in the middle of its work so that
 * other coroutines get a chance to break in. One test drives an io_context from four threads, one
 * runs inside runCoro, and the last uses tryLock with no coroutine.
 */
#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "support/run_coro.h"

namespace asio = boost::asio;
using quillon::AsyncMutex;

namespace {

// Yields to the scheduler a few times while holding the lock, so overlapping holders would
// show up as a broken invariant.
asio::awaitable<void> yieldSome(int times) {
  // Each post sends the coroutine to the back of the executor's queue, so handlers already waiting
  // can run before it resumes.
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, HoldersNeverOverlapAcrossThreads) {
  AsyncMutex mu;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  int counter = 0;  // plain int: only ever touched under mu
  constexpr int kTasks = 64;

  // Declared after mu, so it is destroyed first: a coroutine frame still pending then drops its
  // guard while mu exists.
  asio::io_context io;
  std::atomic<int> done = 0;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 20; ++round) {
            auto lock = co_await mu.lock();
            // fetch_add returns the value before the addition, so anything but 0 means another
            // holder is already inside.
            if (inside.fetch_add(1) != 0) overlaps++;
            // The read and the write of counter lie on either side of a suspension. Overlapping
            // holders would lose updates, leaving the total below 64 * 20 = 1280.
            int seen = counter;
            co_await yieldSome(2);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
          done++;
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  // run_for returns early once no work is left; the 20 seconds only bound a hang, which then shows
  // up as done below kTasks.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  for (auto& w : workers) w.join();

  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, kTasks * 20);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  auto order = quillon::testing::runCoro<std::vector<int>>([](asio::io_context& io) -> asio::awaitable<std::vector<int>> {
    AsyncMutex mu;
    std::vector<int> order;
    // Taking the lock before spawning forces all five coroutines to queue.
    auto first = co_await mu.lock();
    int finished = 0;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto lock = co_await mu.lock();
            order.push_back(i);
            finished++;
          },
          asio::detached);
      co_await yieldSome(1);  // let waiter i queue before i+1 is spawned
    }
    // Must come before the loop below: while first is held no waiter can finish, and the loop
    // would spin forever.
    first.release();
    while (finished < 5) co_await yieldSome(1);
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex mu;
  auto held = mu.tryLock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mu.tryLock().has_value());
  held->release();
  auto again = mu.tryLock();
  EXPECT_TRUE(again.has_value());
  // A moved-from guard must not unlock a second time.
  AsyncMutex::Guard moved = std::move(*again);
  EXPECT_FALSE(again->owns());
  EXPECT_TRUE(moved.owns());
}
