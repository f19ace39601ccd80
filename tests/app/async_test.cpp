/*
 * Checks the building blocks for asynchronous work: futures awaited by coroutines, time limits, a
 * chain that runs writes in turn, and a delay. Small coroutines wait on promises that the test
 * resolves in a chosen order, and the event loop is then turned to let the waiters run. Log
 * entries and outcomes show what ran and when.
 */
#include <gtest/gtest.h>

#include <QString>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/async/future.h"
#include "app/async/timeout.h"
#include "app/async/write_chain.h"
#include "wait.h"

namespace quillon {
namespace {

using async::Future;
using async::Promise;
using namespace std::chrono_literals;
using testing::failureOf;
using testing::resultOf;

Future<int> doubled(Future<int> input) {
  int v = co_await input;
  co_return v * 2;
}

// The log is reached through a pointer and must outlive the coroutine, while gate and name are
// copied into its frame.
Future<void> record(Future<void> gate, std::vector<std::string>* log, std::string name) {
  co_await gate;
  log->push_back(name);
}

// The co_await makes this a coroutine, so the exception ends up in the returned future instead of
// reaching the caller.
Future<int> throwing(Future<void> gate) {
  co_await gate;
  throw std::runtime_error("broken");
}

TEST(Future, AwaitingResolvesFromTheEventLoopNotInsideResolve) {
  Promise<int> p;
  Future<int> result = doubled(p.future());
  p.resolve(21);
  // The waiter runs only once the loop turns; resolve() itself never runs foreign code.
  EXPECT_FALSE(result.isReady());
  EXPECT_EQ(resultOf(result), 42);
}

TEST(Future, ReadyValueCompletesWithoutSuspending) {
  Future<int> result = doubled(async::ready(5));
  ASSERT_TRUE(result.isReady());
  EXPECT_EQ(result.get(), 10);
}

TEST(Future, FailurePropagatesThroughAwait) {
  Promise<void> gate;
  Future<int> inner = throwing(gate.future());
  Future<int> outer = doubled(inner);
  gate.resolve();
  EXPECT_THROW(resultOf(outer), std::runtime_error);
}

TEST(Future, OneOutcomeSharedByEveryAwaiter) {
  // A memoised future: later callers wait for the same work instead of starting it again.
  Promise<int> p;
  Future<int> shared = p.future();
  Future<int> a = doubled(shared);
  Future<int> b = doubled(shared);
  // Asking the promise again gives the same shared state, while two calls of doubled() have
  // separate outcomes.
  EXPECT_TRUE(shared.sameAs(p.future()));
  EXPECT_FALSE(a.sameAs(b));
  p.resolve(4);
  EXPECT_EQ(resultOf(a), 8);
  EXPECT_EQ(resultOf(b), 8);
}

TEST(Future, FirstOutcomeWins) {
  Promise<int> p;
  // The return value tells whether this call settled the promise; later calls get false and change
  // nothing.
  EXPECT_TRUE(p.resolve(1));
  EXPECT_FALSE(p.resolve(2));
  EXPECT_FALSE(p.fail(std::runtime_error("late")));
  EXPECT_EQ(resultOf(p.future()), 1);
}

TEST(WithTimeout, PassesAnOutcomeThatArrivesInTime) {
  Promise<int> p;
  Future<int> limited = async::withTimeout(p.future(), 10s);
  p.resolve(7);
  EXPECT_EQ(resultOf(limited), 7);
}

TEST(WithTimeout, FailsWithTimeoutErrorAndIgnoresALateOutcome) {
  Promise<int> p;
  Future<int> limited = async::withTimeout(p.future(), 30ms);
  failureOf<TimeoutError>(limited);
  // The promise itself is still open and accepts the value, but the limited future keeps its
  // timeout.
  p.resolve(7);
  testing::drain();
  EXPECT_TRUE(limited.failed());
}

TEST(WithTimeout, PassesAFailureUnchanged) {
  Promise<int> p;
  Future<int> limited = async::withTimeout(p.future(), 10s);
  p.fail(FormatError(QStringLiteral("bad")));
  EXPECT_EQ(failureOf<FormatError>(limited).message(), QStringLiteral("bad"));
}

struct ChainCase {
  const char* name;
  bool firstFails;
};

class WriteChainOrder : public ::testing::TestWithParam<ChainCase> {};

// Actions start in call order, each after the previous one ended, and a failed action
// neither stops the later ones nor leaks its failure into them.
TEST_P(WriteChainOrder, RunsActionsOneAfterAnotherInCallOrder) {
  async::WriteChain chain;
  std::vector<std::string> log;
  Promise<void> firstGate;
  Promise<void> secondGate;
  const bool firstFails = GetParam().firstFails;

  // The captures live in the lambda object, not in the coroutine frame, so the chain has to keep
  // the action alive until its coroutine has ended.
  auto first = chain.run([&]() -> Future<void> {
    log.push_back("first started");
    const Future<void> opened = firstGate.future();
    co_await opened;
    log.push_back("first ended");
    if (firstFails) throw std::runtime_error("write failed");
  });
  auto second = chain.run([&]() -> Future<int> {
    log.push_back("second started");
    const Future<void> opened = secondGate.future();
    co_await opened;
    co_return 2;
  });
  // Its gate is already open, so nothing but the chain holds it back.
  auto third = chain.run([&]() { return record(async::ready(), &log, "third"); });

  testing::drain();
  EXPECT_EQ(log, (std::vector<std::string>{"first started"}));
  secondGate.resolve();  // opening a later gate first must not let it overtake
  testing::drain();
  EXPECT_EQ(log.size(), 1u);
  firstGate.resolve();
  ASSERT_TRUE(testing::settle(third));
  EXPECT_EQ(log, (std::vector<std::string>{"first started", "first ended", "second started", "third"}));
  // The failure belongs to the future of the action that threw; the second result and idle() below
  // stay free of it.
  EXPECT_EQ(first.failed(), firstFails);
  EXPECT_EQ(resultOf(second), 2);
  ASSERT_TRUE(testing::settle(chain.idle()));
  EXPECT_FALSE(chain.idle().failed());
}

// The case name becomes part of the test name, where GoogleTest allows no spaces.
INSTANTIATE_TEST_SUITE_P(Outcomes, WriteChainOrder,
                         ::testing::Values(ChainCase{"FirstSucceeds", false}, ChainCase{"FirstFails", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Delay, CompletesAfterTheEventLoopRan) {
  Future<void> d = async::delay(10ms);
  EXPECT_FALSE(d.isReady());
  EXPECT_TRUE(testing::settle(d));
}

}  // namespace
}  // namespace quillon
