/*
 * Drives ServerLatency with a fake clock and a fake engine, so the test decides when time passes
 * and when an answer arrives. measure() queues a server, at most four requests are open at the
 * engine, and the outcome is kept per Node object until retain() or dispose() drops it. A typical
 * test answers a request, calls testing::drain() to let the follow-up work run, and then reads
 * result(), measuring() or the notification count. An empty optional from result() means nothing
 * is stored, whereas LatencyResult{std::nullopt} records a measurement without a usable answer.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/errors/errors.h"
#include "app/latency/server_latency.h"
#include "fake_scheduler.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;
using testing::kUuid;

// The engine's side of "measureLatency": every request waits until the test answers it.
struct FakeEngine {
  struct Request {
    Json arguments;
    async::Promise<Json> reply;
  };
  // In order of arrival and never shortened, so the index tells which measurement started when and
  // size() counts those ever started.
  std::vector<std::shared_ptr<Request>> requests;
  int inFlight = 0;
  int mostInFlight = 0;

  // The returned function and the callback on the reply both hold this, so the fake must outlive
  // its requests.
  LatencyRequest function() {
    return [this](Json arguments) {
      auto request = std::make_shared<Request>(Request{std::move(arguments), {}});
      requests.push_back(request);
      ++inFlight;
      // Taken after the increment, so the peak includes the request just made.
      mostInFlight = std::max(mostInFlight, inFlight);
      // Lowers the count when the reply completes, which may be well after ServerLatency has given
      // up on it.
      request->reply.future().then([this](const auto&) { --inFlight; });
      return request->reply.future();
    };
  }

  std::shared_ptr<Request> to(const std::string& host) const {
    for (const auto& r : requests)
      if (r->arguments["host"] == host) return r;
    return nullptr;
  }
  static void answer(const std::shared_ptr<Request>& request, int64_t milliseconds) {
    request->reply.resolve(Json{{"direct", true}, {"milliseconds", milliseconds}});
  }
};

// The host doubles as the name. Each call makes a new Node, and since results belong to the
// object, two calls with one host give two separate servers.
ServerRef server(const std::string& host, int port = 443) {
  const QString link = QStringLiteral("vless://") + kUuid + "@" + fromUtf8(host) + ":" + QString::number(port) +
                       "?security=tls&sni=example.org#" + fromUtf8(host);
  return std::make_shared<const Node>(link, fromUtf8(host));
}

std::vector<ServerRef> servers(int count) {
  std::vector<ServerRef> list;
  for (int i = 0; i < count; ++i) list.push_back(server("s" + std::to_string(i) + ".example.org"));
  return list;
}

class ServerLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    latency = ServerLatency::create(engine.function(), clock);
    latency->addListener([this] { ++notifications; });
  }
  void TearDown() override {
    // Disposing comes first so that the answers below cannot start queued servers or store
    // results. Requests that a test has already answered are resolved once more here, so the
    // promise has to tolerate a second resolve.
    latency->dispose();
    // Answer what is left so no request outlives the engine fake.
    for (const auto& r : engine.requests) r->reply.resolve(Json{{"direct", false}});
    testing::drain();
  }

  // Members are destroyed in reverse order, so latency goes before the engine and the clock it was
  // created with.
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  FakeEngine engine;
  std::shared_ptr<ServerLatency> latency;
  int notifications = 0;
};

TEST_F(ServerLatencyTest, TenServersRunFourAtATime) {
  const auto list = servers(10);
  const auto all = latency->measureAll(list);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 4u);
  // All ten count as being measured, including the six still waiting for a place.
  for (const auto& s : list) EXPECT_TRUE(latency->measuring(s.get()));

  FakeEngine::answer(engine.requests[0], 30);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 5u) << "the fifth starts when the first ends";
  EXPECT_EQ(engine.requests[4]->arguments["host"], "s4.example.org") << "first in, first out";
  EXPECT_EQ(latency->result(list[0].get()), LatencyResult{30});
  EXPECT_FALSE(latency->measuring(list[0].get()));

  // The bound grows while the loop runs: each answer frees a place and adds a request, until all
  // ten have started. Request number next is answered with next milliseconds, so the last check
  // can tie each result to its own server.
  for (size_t next = 1; next < engine.requests.size(); ++next) {
    FakeEngine::answer(engine.requests[next], int64_t(next));
    testing::drain();
  }
  ASSERT_TRUE(testing::settle(all));
  EXPECT_EQ(engine.requests.size(), 10u);
  EXPECT_EQ(engine.mostInFlight, 4) << "never a fifth measurement at once";
  for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(latency->result(list[i].get()), LatencyResult{int64_t(i)});
}

TEST_F(ServerLatencyTest, OneMeasurementPerServerAtATime) {
  // Four servers fill the places, so the next one stays queued while it is asked for again and
  // again.
  const auto busy = servers(4);
  latency->measureAll(busy);
  const ServerRef queued = server("queued.example.org");
  const auto first = latency->measure(queued);
  const auto second = latency->measure(queued);
  // The second call joins the waiting measurement by returning the same future, and does not queue
  // the server twice.
  EXPECT_TRUE(first.sameAs(second));
  // The server is listed twice here and is already queued, yet it must lead to one request: four
  // busy ones plus this make five.
  const auto all = latency->measureAll({queued, queued});
  for (int i = 0; i < 4; ++i) FakeEngine::answer(engine.requests[size_t(i)], 1);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 5u);
  FakeEngine::answer(engine.requests[4], 9);
  ASSERT_TRUE(testing::settle(all));
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(engine.requests.size(), 5u) << "measured once";
}

TEST_F(ServerLatencyTest, AnswerAfterFourSecondsIsNoResult) {
  const ServerRef slow = server("slow.example.org");
  const auto done = latency->measure(slow);
  // Stops one millisecond short of the limit. The step to exactly 4000 ms then ends the
  // measurement, so the limit itself already counts as too late.
  clock->advance(3999ms);
  EXPECT_TRUE(latency->measuring(slow.get()));
  EXPECT_FALSE(done.isReady());
  clock->advance(1ms);
  ASSERT_TRUE(testing::settle(done));
  EXPECT_EQ(latency->result(slow.get()), LatencyResult{std::nullopt});
  EXPECT_FALSE(latency->measuring(slow.get()));

  // The engine cannot be called back, so its answer still arrives; it must not replace the stored
  // time-out. No active timer may be left either.
  FakeEngine::answer(engine.requests[0], 12);  // late
  testing::drain();
  EXPECT_EQ(latency->result(slow.get()), LatencyResult{std::nullopt});
  EXPECT_EQ(clock->activeTimers(), 0u);
}

// An answer counts when direct is the Boolean true and milliseconds is a whole number of zero or
// more. Anything else ends as a result without a value: 12.5 is not rounded, the text "12" is not
// converted, and an engine error is not passed on to the caller.
TEST_F(ServerLatencyTest, EngineAnswersThatCount) {
  struct Case {
    const char* label;
    std::function<void(async::Promise<Json>&)> reply;
    std::optional<int64_t> expected;
  };
  auto json = [](Json value) { return [value](async::Promise<Json>& p) { p.resolve(value); }; };
  const std::vector<Case> cases = {
      {"measured", json({{"direct", true}, {"milliseconds", 42}}), 42},
      {"zero", json({{"direct", true}, {"milliseconds", 0}}), 0},
      {"not direct", json({{"direct", false}, {"milliseconds", 42}}), std::nullopt},
      {"direct as text", json({{"direct", "true"}, {"milliseconds", 42}}), std::nullopt},
      {"no direct", json({{"milliseconds", 42}}), std::nullopt},
      {"negative", json({{"direct", true}, {"milliseconds", -1}}), std::nullopt},
      {"fraction", json({{"direct", true}, {"milliseconds", 12.5}}), std::nullopt},
      {"text", json({{"direct", true}, {"milliseconds", "12"}}), std::nullopt},
      {"no milliseconds", json({{"direct", true}}), std::nullopt},
      {"not an object", json(Json::array({true, 42})), std::nullopt},
      {"null", json(nullptr), std::nullopt},
      {"engine error",
       [](async::Promise<Json>& p) { p.fail(EngineCallError(QStringLiteral("vpn"), QStringLiteral("x"))); },
       std::nullopt},
      {"engine time-out", [](async::Promise<Json>& p) { p.fail(TimeoutError(QStringLiteral("x"))); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const ServerRef s = server("answer.example.org");
    const auto done = latency->measure(s);
    ASSERT_FALSE(engine.requests.empty());
    // back() is this case's request because measure() calls the engine before it returns whenever
    // a place is free; each earlier case was settled, so one is.
    c.reply(engine.requests.back()->reply);
    ASSERT_TRUE(testing::settle(done)) << c.label;
    EXPECT_EQ(latency->result(s.get()), LatencyResult{c.expected}) << c.label;
  }
}

// Uses latencyAttempt directly, without the queue, so both requests reach the engine at once. Both
// get the same answer of 8, which shows that cancelling affects one attempt and leaves the other
// alone.
TEST(LatencyAttempt, CancelledAttemptIgnoresItsAnswer) {
  FakeEngine engine;
  const ServerRef s = server("cancel.example.org");
  LatencyAttempt cancelled = latencyAttempt(*s, engine.function());
  LatencyAttempt kept = latencyAttempt(*s, engine.function());
  ASSERT_EQ(engine.requests.size(), 2u);
  cancelled.cancel();
  FakeEngine::answer(engine.requests[0], 8);
  FakeEngine::answer(engine.requests[1], 8);
  EXPECT_EQ(testing::resultOf(cancelled.value), std::nullopt);
  EXPECT_EQ(testing::resultOf(kept.value), std::optional<int64_t>(8));
}

TEST_F(ServerLatencyTest, AsksForTheServersHostAndPort) {
  latency->measure(server("203.0.113.7", 8443));
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 1u);
  // Compares the complete arguments: nothing else from the link, such as the user id or the server
  // name, is passed along.
  EXPECT_EQ(engine.requests[0]->arguments, (Json{{"host", "203.0.113.7"}, {"port", 8443}}));
}

TEST_F(ServerLatencyTest, ServersWithoutAnEndpointAreNotSentToTheEngine) {
  // Puts vnext into the outbound as given, which allows values of the wrong type that a link could
  // not express.
  auto stored = [](Json vnext) {
    Json outbound{{"protocol", "vless"}, {"settings", {{"vnext", std::move(vnext)}}}};
    return std::make_shared<const Node>(QStringLiteral("vless://stored"), QStringLiteral("stored"), outbound);
  };
  // Usable ports run from 1 to 65535, so 0 and 65536 are the nearest values outside, and a port
  // given as text is refused even when it reads as a valid number.
  const std::vector<std::pair<const char*, ServerRef>> cases = {
      {"empty address", stored(Json::array({{{"address", ""}, {"port", 443}}}))},
      {"address not a text", stored(Json::array({{{"address", 7}, {"port", 443}}}))},
      {"port zero", stored(Json::array({{{"address", "a.example.org"}, {"port", 0}}}))},
      {"port too high", stored(Json::array({{{"address", "a.example.org"}, {"port", 65536}}}))},
      {"port as text", stored(Json::array({{{"address", "a.example.org"}, {"port", "443"}}}))},
      {"no entries", stored(Json::array())},
      {"link that is no URI", std::make_shared<const Node>(QStringLiteral("vless://[::1"), QStringLiteral("bad"))},
  };
  for (const auto& [label, s] : cases) {
    const auto done = latency->measure(s);
    ASSERT_TRUE(testing::settle(done)) << label;
    // The server still gets a stored result, so it shows as measured without an answer and not as
    // never measured.
    EXPECT_EQ(latency->result(s.get()), LatencyResult{std::nullopt}) << label;
  }
  EXPECT_TRUE(engine.requests.empty());
  // The highest usable port does reach the engine, which also proves that the empty request list
  // above is not due to the setup.
  const auto fine = stored(Json::array({{{"address", "a.example.org"}, {"port", 65535}}}));
  latency->measure(fine);
  testing::drain();
  EXPECT_EQ(engine.requests.size(), 1u);
}

TEST_F(ServerLatencyTest, RetainDropsResultsAndEndsMeasurementsOfRemovedServers) {
  const auto list = servers(3);
  latency->measure(list[0]);
  testing::drain();
  FakeEngine::answer(engine.requests[0], 10);
  testing::drain();
  ASSERT_EQ(latency->result(list[0].get()), LatencyResult{10});

  // The second and third servers are both in flight when the list shrinks to the third. Requests 1
  // and 2 belong to them, as request 0 was the first server's.
  const auto removedRun = latency->measure(list[1]);
  const auto keptRun = latency->measure(list[2]);
  testing::drain();
  latency->retain({list[2]});
  EXPECT_EQ(latency->result(list[0].get()), std::nullopt) << "result of a removed server is dropped";
  ASSERT_TRUE(testing::settle(removedRun, 1s)) << "its measurement ends at once";
  EXPECT_EQ(latency->result(list[1].get()), std::nullopt) << "and stores nothing";
  EXPECT_FALSE(latency->measuring(list[1].get()));
  FakeEngine::answer(engine.requests[1], 5);  // its engine request answers later
  testing::drain();
  EXPECT_EQ(latency->result(list[1].get()), std::nullopt);

  // Removing the others must not end this run; it completes only with its own answer.
  EXPECT_FALSE(keptRun.isReady());
  FakeEngine::answer(engine.requests[2], 7);
  ASSERT_TRUE(testing::settle(keptRun));
  EXPECT_EQ(latency->result(list[2].get()), LatencyResult{7});
}

TEST_F(ServerLatencyTest, QueuedServerRemovedFromTheListsIsSkipped) {
  const auto list = servers(5);
  latency->measureAll(list);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 4u);
  // The fifth server is already queued, so this call just fetches the future of the waiting
  // measurement.
  const auto fifth = latency->measure(list[4]);
  latency->retain({list[0], list[1], list[2], list[3]});
  // Frees a place, which is the moment the queue would otherwise start the fifth server.
  FakeEngine::answer(engine.requests[0], 1);
  ASSERT_TRUE(testing::settle(fifth));
  EXPECT_EQ(engine.requests.size(), 4u) << "nothing measured for the removed server";
  EXPECT_FALSE(latency->measuring(list[4].get()));
  EXPECT_EQ(latency->result(list[4].get()), std::nullopt);
}

TEST_F(ServerLatencyTest, RefreshedListStartsEmpty) {
  Subscription account;
  account.id = QStringLiteral("quillon");
  account.quillon = true;
  account.nodes = {*server("a.example.org")};
  auto old = std::make_shared<const Subscription>(account);
  // A copy with equal content but Node objects of its own. Results go by object, and serverRefs
  // points at the nodes inside the subscription, so &old->nodes[0] finds the result measured
  // through before[0].
  auto refreshed = std::make_shared<const Subscription>(*old);
  const auto before = serverRefs(old);
  latency->measure(before[0]);
  testing::drain();
  FakeEngine::answer(engine.requests[0], 20);
  testing::drain();
  ASSERT_EQ(latency->result(&old->nodes[0]), LatencyResult{20});

  const auto after = serverRefs(refreshed);
  latency->retain(after);
  EXPECT_EQ(latency->result(&refreshed->nodes[0]), std::nullopt) << "same content, a new server";
  EXPECT_EQ(latency->result(&old->nodes[0]), std::nullopt);
}

TEST_F(ServerLatencyTest, MeasuringAgainReplacesTheResult) {
  const ServerRef s = server("again.example.org");
  latency->measure(s);
  testing::drain();
  FakeEngine::answer(engine.requests[0], 50);
  testing::drain();
  // The first measurement has ended, so this starts a new one and does not join the old.
  const auto again = latency->measure(s);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 2u);
  EXPECT_EQ(latency->result(s.get()), LatencyResult{50}) << "the old result shows while measuring";
  FakeEngine::answer(engine.requests[1], 35);
  ASSERT_TRUE(testing::settle(again));
  EXPECT_EQ(latency->result(s.get()), LatencyResult{35});
}

TEST_F(ServerLatencyTest, ListenersHearQueueingAndEnds) {
  const ServerRef s = server("n.example.org");
  latency->measure(s);
  // The first notification comes from within measure() itself, before any drain; the second comes
  // when the measurement ends. Starting the request adds none of its own.
  EXPECT_EQ(notifications, 1);
  testing::drain();
  FakeEngine::answer(engine.requests[0], 3);
  testing::drain();
  EXPECT_EQ(notifications, 2);
}

TEST_F(ServerLatencyTest, DisposeEndsEverything) {
  // Six servers put four in flight and leave two in the queue, so dispose() has to end both kinds.
  const auto list = servers(6);
  const auto all = latency->measureAll(list);
  testing::drain();
  ASSERT_EQ(engine.requests.size(), 4u);
  const int before = notifications;
  latency->dispose();
  ASSERT_TRUE(testing::settle(all, 1s)) << "every waiting measure completes";
  for (const auto& s : list) EXPECT_FALSE(latency->measuring(s.get()));
  EXPECT_EQ(clock->activeTimers(), 0u);

  // Answers and time arriving after dispose() must start nothing, store nothing and notify nobody.
  // The count was taken before dispose(), so dispose() itself must be silent as well.
  for (size_t i = 0; i < engine.requests.size(); ++i) FakeEngine::answer(engine.requests[i], 9);
  clock->advance(10s);
  EXPECT_EQ(engine.requests.size(), 4u) << "nothing started after dispose";
  for (const auto& s : list) EXPECT_EQ(latency->result(s.get()), std::nullopt);
  EXPECT_EQ(notifications, before);

  const ServerRef late = server("late.example.org");
  // After dispose() the caller gets a future that is already complete, so waiting on it cannot
  // hang.
  EXPECT_TRUE(latency->measure(late).isReady());
  EXPECT_FALSE(latency->measuring(late.get()));
  testing::drain();
  EXPECT_EQ(engine.requests.size(), 4u);
}

TEST_F(ServerLatencyTest, OutlivesItsOwnerWhileMeasuring) {
  const ServerRef s = server("owner.example.org");
  latency->measure(s);
  testing::drain();
  // Watches the object without keeping it alive. Whatever a running measurement holds has to be
  // let go once its answer is handled, or expired() would stay false.
  std::weak_ptr<ServerLatency> weak = latency;
  auto request = engine.requests[0];
  latency.reset();  // the owner lets go without dispose
  FakeEngine::answer(request, 4);
  testing::drain();
  EXPECT_TRUE(weak.expired()) << "released once its last measurement ended";
  // TearDown calls dispose() through this pointer, so it must not be left null.
  latency = ServerLatency::create(engine.function(), clock);
}

}  // namespace
}  // namespace quillon
