// The network watch drops the connections of the moment when the default route's interface
// changes, also across a spell with no default route at all, and never while it stays put.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/network_watch.h"
#include "lab_process.h"
#include "test_support.h"

namespace quillon::core {
namespace {

TEST(NetworkWatch, ConnectionsAreDroppedWhenTheDefaultInterfaceChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;  // what each look finds, the last one for good ("" = no route)
    int drops;
  };
  const Case cases[] = {
      {"stays on one interface", {"eth0"}, 0},
      {"moves once", {"eth0", "eth0", "wlan0"}, 1},
      {"goes down and comes back", {"eth0", "", "", "eth0"}, 1},
      {"down, then up on another", {"eth0", "", "wlan0"}, 1},
      {"moves away and back", {"eth0", "wlan0", "wlan0", "eth0"}, 2},
      {"no route from the start, then one", {"", "", "eth0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IoPool pool(1);
    std::mutex mu;
    std::size_t looks = 0;
    std::atomic<int> drops{0};
    NetworkWatch watch;
    watch.tick = std::chrono::milliseconds(5);
    watch.wakeGap = std::chrono::hours(1);
    watch.currentInterface = [&]() -> Result<std::string> {
      std::lock_guard hold(mu);
      const auto& found = c.interfaces[std::min(looks++, c.interfaces.size() - 1)];
      if (found.empty()) return Error("no default route to bind outgoing connections to");
      return found;
    };
    watch.dropConnections = [&](const std::string&) { ++drops; };
    auto stop = CancelScope::make();
    asio::co_spawn(pool.executor(), watchNetwork(std::move(watch), stop), asio::detached);
    // Well past the last change in the script.
    EXPECT_TRUE(test::waitFor([&] {
      std::lock_guard hold(mu);
      return looks > c.interfaces.size() + 5;
    }, 5000));
    stop->cancel();
    EXPECT_EQ(drops.load(), c.drops);
  }
}

// A tick that comes far too late (the process was stopped, or the machine slept) drops them too.
TEST(NetworkWatch, AWakeAfterAPauseDropsConnections) {
  test::IoPool pool(1);
  std::atomic<int> drops{0};
  NetworkWatch watch;
  watch.tick = std::chrono::milliseconds(5);
  watch.wakeGap = std::chrono::milliseconds(400);
  watch.currentInterface = []() -> Result<std::string> { return std::string("eth0"); };
  watch.dropConnections = [&](const std::string&) { ++drops; };
  auto stop = CancelScope::make();
  asio::co_spawn(pool.executor(), watchNetwork(std::move(watch), stop), asio::detached);
  // Block the watch's only thread for longer than the gap, as SIGSTOP would.
  asio::post(pool.executor(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  EXPECT_TRUE(test::waitFor([&] { return drops.load() >= 1; }, 5000));
  stop->cancel();
}

}  // namespace
}  // namespace quillon::core
