/*
 * Checks that awaiting TaskCounter's drained() lasts until each begin() has been matched by an
 * end(), and that it does not hang when the count is already back at zero. The tasks are
 * coroutines spawned on the io_context from runCoro.
 */
#include "base/task_counter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_coro.h"

namespace asio = boost::asio;
using quillon::TaskCounter;

TEST(TaskCounter, DrainedWaitsForEveryTaskInFlight) {
  // Each task ends at a different later time; drained() must not return before the last.
  auto endedBeforeDrain = quillon::testing::runCoro<int>([](asio::io_context& io) -> asio::awaitable<int> {
    TaskCounter counter;
    int ended = 0;
    for (int i = 0; i < 3; ++i) {
      // Counted before the spawn, so drained() cannot find a zero count merely because a coroutine
      // has not started yet.
      counter.begin();
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            asio::steady_timer t(io, std::chrono::milliseconds(20 * (i + 1)));
            co_await t.async_wait(asio::use_awaitable);
            // Raised before end(), since the last end() may let the waiter go on and read ended.
            ended++;
            counter.end();
          },
          asio::detached);
    }
    co_await counter.drained();
    EXPECT_EQ(counter.inFlight(), 0u);
    co_return ended;
  }, 2);
  EXPECT_EQ(endedBeforeDrain, 3);
}

TEST(TaskCounter, DrainedReturnsAtOnceWhenNothingRuns) {
  bool drained = quillon::testing::runCoro<bool>([](asio::io_context&) -> asio::awaitable<bool> {
    TaskCounter counter;
    counter.begin();
    counter.end();
    co_await counter.drained();
    co_return true;
  });
  EXPECT_TRUE(drained);
}
