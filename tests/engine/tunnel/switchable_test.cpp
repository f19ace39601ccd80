/*
 * Tests the handler that forwards connections to a target which can be exchanged while they run.
 * connect() opens a pipe and dispatches its far end on the io thread, and the test thread
 * meanwhile replaces or closes the target. The two threads meet in the atomic counters of
 * FakeTarget, so effects that need the io thread are awaited with eventually(). TearDown() has to
 * end the connections before it joins that thread.
 */
#include "tunnel/switchable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "core/stream/pipe.h"

namespace asio = boost::asio;
using namespace quillon;
using quillon::tunnel::switchable;

namespace {

// A target that holds each connection open until the connection is cancelled or its stream
// ends, and counts what happened to it.
class FakeTarget final : public core::Handler {
 public:
  explicit FakeTarget(std::string name, Status startResult = okStatus())
      : name_(std::move(name)), startResult_(std::move(startResult)) {}

  std::string tag() const override { return name_; }
  Status start() override {
    started++;
    return startResult_;
  }
  Status close() override {
    closed++;
    return okStatus();
  }
  // The target never reads a cancellation directly: the callback closes the stream, the pending
  // read then returns an error, and the loop ends the same way as for a stream closed by its peer.
  // The registration is held in a local so that it lasts as long as the coroutine.
  asio::awaitable<void> dispatch(core::Context context, core::Link link) override {
    dispatched++;
    auto stream = link.stream();
    auto registration = context.cancel->onCancel([stream] { stream->close(); });
    char buf[64];
    while (true) {
      auto r = co_await stream->readSome(asio::buffer(buf));
      if (r.ec) break;
    }
    // Counted before ended, so a test that has seen ended rise can read cancelled at once without
    // waiting again.
    if (context.cancel->cancelled()) cancelled++;
    ended++;
    link.close();
  }

  std::atomic<int> started = 0, closed = 0, dispatched = 0, ended = 0, cancelled = 0;

 private:
  std::string name_;
  Status startResult_;
};

// Generous: the io thread may get little time on a busy machine or under a sanitizer.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, since the condition may have come true during the final sleep.
  return ready();
}

class SwitchableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Closing the near ends makes the targets' reads fail, so their coroutines can finish. Only
    // then is the work guard dropped, which lets run() return once nothing is left, and the join
    // must come last because destroying a joinable thread ends the process.
    for (auto& near : connections_) near->close();
    work_.reset();
    thread_.join();
  }

  // Opens a connection through `handler`, which the connection keeps alive as the proxy core
  // does; it stays open until the target lets it go.
  void connect(const std::shared_ptr<core::Handler>& handler, core::CancelScopePtr scope = core::CancelScope::make()) {
    auto pipe = core::makePipe();
    // Kept in the order of the calls, which is the index connectionEnded() takes. Holding the near
    // end here also keeps the test's side of the pipe open.
    connections_.push_back(pipe.near);
    core::Context context{"tun", core::Destination{core::Network::tcp, "203.0.113.9", 80}, scope};
    asio::co_spawn(
        io_,
        [handler, context, link = core::Link::ofStream(pipe.far)]() -> asio::awaitable<void> {
          co_await handler->dispatch(context, link);
        },
        asio::detached);
  }

  // True once the far side of the n-th connection has been closed.
  bool connectionEnded(std::size_t n) {
    // Reads on the io thread and waits for the answer here. An error means the far side is gone;
    // received data or five seconds of silence both give false, and get() is reached only when the
    // result is ready, so it cannot block.
    auto near = connections_.at(n);
    auto ended = asio::co_spawn(
        io_,
        [near]() -> asio::awaitable<bool> {
          char buf[8];
          auto r = co_await near->readSome(asio::buffer(buf));
          co_return static_cast<bool>(r.ec);
        },
        asio::use_future);
    return ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready && ended.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<core::PipeEnd>> connections_;
};

}  // namespace

TEST_F(SwitchableTest, TagDefaultsToProxy) {
  EXPECT_EQ(switchable(std::make_shared<FakeTarget>("a")).tag(), "proxy");
  EXPECT_EQ(switchable(std::make_shared<FakeTarget>("a"), "probe-proxy").tag(), "probe-proxy");
}

TEST_F(SwitchableTest, ReplaceCancelsConnectionsOfTheOldTargetAndSendsNewOnesToTheNew) {
  auto old = std::make_shared<FakeTarget>("old");
  auto next = std::make_shared<FakeTarget>("new");
  auto s = std::make_shared<switchable>(old);
  ASSERT_TRUE(s->start());
  connect(s);
  connect(s);
  ASSERT_TRUE(eventually([&] { return old->dispatched == 2; }));

  ASSERT_TRUE(s->replace(next));
  EXPECT_EQ(next->started, 1);
  EXPECT_TRUE(eventually([&] { return old->cancelled == 2; }));
  EXPECT_EQ(old->closed, 1);
  EXPECT_EQ(s->handler(), next);

  connect(s);
  EXPECT_TRUE(eventually([&] { return next->dispatched == 1; }));
  // The third connection went to the new target, so the old one still has its first two and no
  // more.
  EXPECT_EQ(old->dispatched, 2);
  EXPECT_EQ(next->cancelled, 0);
}

TEST_F(SwitchableTest, NewTargetThatFailsToStartIsClosedAndTheOldOneKeepsServing) {
  auto old = std::make_shared<FakeTarget>("old");
  auto broken = std::make_shared<FakeTarget>("broken", Error("dial failed"));
  auto s = std::make_shared<switchable>(old);
  connect(s);
  ASSERT_TRUE(eventually([&] { return old->dispatched == 1; }));

  // The new target is started before anything is switched, so its failure costs the old target
  // neither its place nor its open connection.
  Status replaced = s->replace(broken);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "dial failed");
  EXPECT_EQ(broken->closed, 1);
  EXPECT_EQ(s->handler(), old);
  EXPECT_EQ(old->cancelled, 0);

  connect(s);
  EXPECT_TRUE(eventually([&] { return old->dispatched == 2; }));
}

TEST_F(SwitchableTest, ClosedSwitchableEndsNewConnectionsAndRefusesTargets) {
  auto target = std::make_shared<FakeTarget>("t");
  auto s = std::make_shared<switchable>(target);
  connect(s);
  ASSERT_TRUE(eventually([&] { return target->dispatched == 1; }));

  EXPECT_TRUE(s->close());
  EXPECT_TRUE(eventually([&] { return target->cancelled == 1; }));
  EXPECT_EQ(target->closed, 1);
  EXPECT_TRUE(s->close());  // the second close does nothing
  EXPECT_EQ(target->closed, 1);

  connect(s);
  // Index 1 is the connection opened after the close. It is ended without reaching the target,
  // whose dispatch count stays at 1.
  EXPECT_TRUE(connectionEnded(1));
  EXPECT_EQ(target->dispatched, 1);

  auto late = std::make_shared<FakeTarget>("late");
  Status replaced = s->replace(late);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "outbound closed");
  // A refused target is closed as well, so the caller does not have to clean it up.
  EXPECT_EQ(late->closed, 1);
}

TEST_F(SwitchableTest, ConnectionCancelledByItsCallerIsForgotten) {
  auto target = std::make_shared<FakeTarget>("t");
  auto s = std::make_shared<switchable>(target);
  auto scope = core::CancelScope::make();
  connect(s, scope);
  ASSERT_TRUE(eventually([&] { return target->dispatched == 1; }));
  scope->cancel();
  EXPECT_TRUE(eventually([&] { return target->ended == 1; }));
  // Replacing afterwards has nothing left to cancel.
  auto next = std::make_shared<FakeTarget>("next");
  ASSERT_TRUE(s->replace(next));
  // The single count comes from the caller's own cancellation; the replacement must not add a
  // second one.
  EXPECT_EQ(target->cancelled, 1);
}

TEST_F(SwitchableTest, ReplacePairSwapsBothOrNeither) {
  auto proxyOld = std::make_shared<FakeTarget>("p0"), probeOld = std::make_shared<FakeTarget>("q0");
  auto proxyHandle = std::make_shared<switchable>(proxyOld);
  auto probeHandle = std::make_shared<switchable>(probeOld, "probe-proxy");
  switchable& proxy = *proxyHandle;
  switchable& probe = *probeHandle;
  connect(proxyHandle);
  connect(probeHandle);
  ASSERT_TRUE(eventually([&] { return proxyOld->dispatched == 1 && probeOld->dispatched == 1; }));

  // The probe target fails to start: both new targets are closed, nothing changes.
  auto proxyBad = std::make_shared<FakeTarget>("p1"), probeBad = std::make_shared<FakeTarget>("q1", Error("no"));
  // The first new target starts without trouble and is still closed, because the pair succeeds
  // only as a whole.
  ASSERT_FALSE(replacePair(proxy, probe, proxyBad, probeBad));
  EXPECT_EQ(proxyBad->closed, 1);
  EXPECT_EQ(probeBad->closed, 1);
  EXPECT_EQ(proxy.handler(), proxyOld);
  EXPECT_EQ(probe.handler(), probeOld);

  auto proxyNew = std::make_shared<FakeTarget>("p2"), probeNew = std::make_shared<FakeTarget>("q2");
  ASSERT_TRUE(replacePair(proxy, probe, proxyNew, probeNew));
  EXPECT_EQ(proxy.handler(), proxyNew);
  EXPECT_EQ(probe.handler(), probeNew);
  // Both connections opened at the top, one through each handle, have to be cancelled by the one
  // call.
  EXPECT_TRUE(eventually([&] { return proxyOld->cancelled == 1 && probeOld->cancelled == 1; }));
  EXPECT_EQ(proxyOld->closed, 1);
  EXPECT_EQ(probeOld->closed, 1);

  // Closing one half is enough to refuse the pair: both late targets are closed, and the proxy
  // side, though still open, keeps the target it had.
  ASSERT_TRUE(probe.close());
  auto proxyLate = std::make_shared<FakeTarget>("p3"), probeLate = std::make_shared<FakeTarget>("q3");
  Status refused = replacePair(proxy, probe, proxyLate, probeLate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "outbound closed");
  EXPECT_EQ(proxyLate->closed, 1);
  EXPECT_EQ(probeLate->closed, 1);
  EXPECT_EQ(proxy.handler(), proxyNew);
}
