/*
 * Runs the system scheduler in real time: timers must fire, cancelling or dropping a handle must
 * stop them, and now() must agree with DateTime::now().
 */
#include <gtest/gtest.h>

#include "app/timing/scheduler.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(SystemScheduler, TimersFireAndStop) {
  const auto scheduler = systemScheduler();
  int once = 0, cancelled = 0, dropped = 0, repeated = 0;
  auto single = scheduler->after(1ms, [&] { ++once; });
  auto stopped = scheduler->after(1ms, [&] { ++cancelled; });
  stopped->cancel();
  scheduler->after(1ms, [&] { ++dropped; });  // handle dropped at once
  auto periodic = scheduler->every(1ms, [&] { ++repeated; });
  ASSERT_TRUE(testing::spinUntil([&] { return once == 1 && repeated >= 3; }));
  periodic->cancel();
  const int afterCancel = repeated;
  bool later = false;
  // The 30 ms wait gives the stopped 1 ms timers ample time to fire wrongly before the counters
  // are compared.
  auto probe = scheduler->after(30ms, [&] { later = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return later; }));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(repeated, afterCancel);
}

TEST(SystemScheduler, NowIsTheWallClock) {
  const DateTime before = DateTime::now();
  const DateTime now = systemScheduler()->now();
  EXPECT_LE(before, now);
  // The bound is one minute in microseconds, wide enough for a slow machine.
  EXPECT_LE(now.micros - before.micros, 60'000'000);
}

}  // namespace
}  // namespace quillon
