// Instances: building outbounds, routing connections to them, dialling by tag, handlers of
// the caller's own, and closing with connections in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>

#include "core/build_handler.h"
#include "core/config/document.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/stream/pipe.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using test::EchoServer;
using test::IoPool;

// Builds instances from JSON text, opens connections through them, and checks which outbound took
// each one, what a failed dial reports and what closing leaves behind. makeInstance returns an
// instance that is not started yet, so a test can add handlers before calling start. Connections
// come either from dial, which names an outbound by tag, or from dispatch on one end of an
// in-memory pipe, where the routing rules choose. echoThrough then shows that a stream carries
// bytes both ways, while RecordingHandler takes the place of an outbound and counts the calls made
// to it.
InstancePtr makeInstance(IoPool& pool, const std::string& doc, InstanceOptions options = {}) {
  auto config = loadConfig(doc);
  EXPECT_TRUE(config) << config.error().text();
  auto instance = Instance::create(pool.executor(), *config, options);
  EXPECT_TRUE(instance) << instance.error().text();
  return *instance;
}

// The rule needs the inbound tag "test-in", which no test here uses. The tests on this document
// dial by tag, so they do not depend on the rule.
const char* kDoc = R"({"outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
  "routing":{"rules":[{"type":"field","inboundTag":["test-in"],"port":"1-65535","network":"tcp","outboundTag":"direct"}]}})";

// The text is copied into the coroutine frame, so the buffer stays valid while a write is
// suspended. The copy is made when the coroutine first runs, not when it is called, so the
// caller's text must live until then.
asio::awaitable<std::string> echoThrough(Stream& s, std::string_view textView) {
  const std::string text(textView);
  co_await writeAll(s, asio::buffer(text));
  // The size of this buffer sets how much is awaited: for "abc" the read goes on until 3 bytes are
  // in, even if the echo arrives in pieces.
  std::string back(text.size(), '\0');
  auto r = co_await readExactly(s, asio::buffer(back));
  // The reason travels back as text, so the caller's EXPECT_EQ prints it beside the expected
  // string.
  if (r.ec) co_return "error: " + r.ec.message();
  co_return back;
}

TEST(Instance, DialByTagReachesTheTargetAndInstanceCloseEndsIt) {
  IoPool pool;
  EchoServer echo(pool.executor());
  auto instance = makeInstance(pool, kDoc);
  ASSERT_TRUE(instance->start());
  const std::string target = "tcp:127.0.0.1:" + std::to_string(echo.port());
  pool.run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "direct", target);
    // ASSERT macros leave with a plain return, which a coroutine may not contain; hence EXPECT
    // followed by an explicit co_return.
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    EXPECT_EQ(co_await echoThrough(**s, "hello through the core"), "hello through the core");
    EXPECT_EQ(instance->connectionsInFlight(), 1u);
    co_await instance->close();
    // The count has to be zero although `s` is still held here: it is the close that ends the
    // connection, not the release of the stream.
    EXPECT_EQ(instance->connectionsInFlight(), 0u);
    char c;
    // A read on the ended stream must come back with an error instead of waiting for data.
    auto r = co_await (*s)->readSome(asio::buffer(&c, 1));
    EXPECT_TRUE(r.ec);
    auto again = co_await dial(instance, "direct", target);
    EXPECT_FALSE(again);
  }());
}

TEST(Instance, DialFailuresAreErrorsNotStreams) {
  IoPool pool;
  auto instance = makeInstance(pool, kDoc);
  ASSERT_TRUE(instance->start());
  // A port with nothing behind it: take one and let it go.
  std::uint16_t dead;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
    // before the dial below.
    asio::ip::tcp::acceptor a(pool.io(), {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  pool.run([&]() -> asio::awaitable<void> {
    auto refused = co_await dial(instance, "direct", "tcp:127.0.0.1:" + std::to_string(dead));
    EXPECT_FALSE(refused);
    if (!refused) {
      // The port differs from run to run, so the match stops at the colon before it.
      EXPECT_NE(refused.error().text().find("freedom: connect 127.0.0.1:"), std::string::npos) << refused.error().text();
      EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
    }
    auto blocked = co_await dial(instance, "block", "tcp:127.0.0.1:80");
    EXPECT_FALSE(blocked);
    if (!blocked) {
      EXPECT_EQ(blocked.error().text(), "blackhole: connection blocked");
    }
    auto unknown = co_await dial(instance, "nowhere", "tcp:127.0.0.1:80");
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().text(), "no outbound with tag \"nowhere\"");
    }
    // The target lacks the "tcp:" prefix that the other targets carry.
    auto bad = co_await dial(instance, "direct", "127.0.0.1:80");
    EXPECT_FALSE(bad);
    co_await instance->close();
  }());
}

// A handler of the caller's own: counts what the instance does with it and echoes in memory.
class RecordingHandler final : public Handler {
 public:
  explicit RecordingHandler(std::string tag) : tag_(std::move(tag)) {}
  std::string tag() const override { return tag_; }
  Status start() override {
    ++starts;
    return okStatus();
  }
  Status close() override {
    ++closes;
    return okStatus();
  }
  // Reports success before reading, because the test sends nothing until it has the outcome. The
  // two strings are written before that report, so they are set when the test looks at them. A
  // single read of up to 256 bytes is echoed, enough for the one byte sent.
  asio::awaitable<void> dispatch(Context context, Link link) override {
    ++dispatches;
    lastDestination = context.destination.text();
    lastInbound = context.inboundTag;
    link.established(okStatus());
    char buf[256];
    auto r = co_await link.stream()->readSome(asio::buffer(buf));
    if (!r.ec) co_await writeAll(*link.stream(), asio::buffer(buf, r.bytes));
    link.close();
  }
  // Atomic because dispatch runs on the pool while the test thread reads the counts.
  std::atomic<int> starts{0}, closes{0}, dispatches{0};
  std::string lastDestination, lastInbound;

 private:
  std::string tag_;
};

TEST(Instance, RoutesToRuleTargetsAndTheFirstOutboundTakesTheRest) {
  IoPool pool;
  // The rules name "dns-like" and "proxy", which this document does not define; both are added as
  // handlers before the start.
  auto instance = makeInstance(pool, R"({"outbounds":[{"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[{"inboundTag":["tun"],"port":"53","outboundTag":"dns-like"},
                        {"network":"tcp,udp","outboundTag":"proxy"}]}})");
  auto proxy = std::make_shared<RecordingHandler>("proxy");
  auto dnsLike = std::make_shared<RecordingHandler>("dns-like");
  ASSERT_TRUE(instance->outboundManager().addHandler(proxy));
  ASSERT_TRUE(instance->outboundManager().addHandler(dnsLike));
  // A tag that is already taken is refused.
  EXPECT_FALSE(instance->outboundManager().addHandler(std::make_shared<RecordingHandler>("proxy")));
  // Adding to an instance that is not running leaves the handler unstarted; the instance's own
  // start reaches it.
  EXPECT_EQ(proxy->starts, 0);
  ASSERT_TRUE(instance->start());
  EXPECT_EQ(proxy->starts, 1);
  EXPECT_EQ(dnsLike->starts, 1);

  // Sends one connection through the routing: the far end of the pipe goes to the instance, the
  // near end stays here. The promise is shared with the callback, so it lives as long as the link
  // may still report.
  auto connect = [&](const char* inbound, const char* dest) {
    auto p = makePipe();
    auto outcome = std::make_shared<std::promise<Status>>();
    auto link = Link::ofStream(p.far, [outcome](const Status& s) { outcome->set_value(s); });
    instance->dispatch(Context{inbound, *parseDestination(dest), nullptr}, link);
    auto f = outcome->get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status s = f.get();
    if (s) {
      EXPECT_EQ(pool.run(echoThrough(*p.near, "x")), "x");
    }
    p.near->close();
    return s;
  };
  // Port 53 from "tun" meets the first rule. Port 443 below fails its port condition and falls
  // through to the second, which takes tcp from anywhere.
  EXPECT_TRUE(connect("tun", "tcp:198.51.100.1:53"));
  EXPECT_EQ(dnsLike->dispatches, 1);
  EXPECT_EQ(dnsLike->lastInbound, "tun");
  EXPECT_TRUE(connect("tun", "tcp:198.51.100.1:443"));
  EXPECT_EQ(proxy->dispatches, 1);
  EXPECT_EQ(proxy->lastDestination, "tcp:198.51.100.1:443");

  // Without the catch-all rule nothing claims the connection: the first outbound blocks it.
  auto strict = makeInstance(pool, R"({"outbounds":[{"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[{"port":"53","outboundTag":"proxy"}]}})");
  auto strictProxy = std::make_shared<RecordingHandler>("proxy");
  ASSERT_TRUE(strict->outboundManager().addHandler(strictProxy));
  ASSERT_TRUE(strict->start());
  {
    auto p = makePipe();
    auto outcome = std::make_shared<std::promise<Status>>();
    // Port 80 does not match the only rule, which wants 53.
    strict->dispatch(Context{"tun", *parseDestination("tcp:198.51.100.1:80"), nullptr},
                     Link::ofStream(p.far, [outcome](const Status& s) { outcome->set_value(s); }));
    auto f = outcome->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto s = f.get();
    EXPECT_FALSE(s);
    EXPECT_EQ(strictProxy->dispatches, 0);
  }

  pool.run(instance->close());
  pool.run(strict->close());
  EXPECT_EQ(proxy->closes, 1);
  EXPECT_EQ(dnsLike->closes, 1);
  // A closed instance takes no more handlers.
  EXPECT_FALSE(instance->outboundManager().addHandler(std::make_shared<RecordingHandler>("late")));
}

TEST(Instance, HandlersAddedToARunningInstanceStartAndCloseingAHandlerEndsItsConnections) {
  IoPool pool;
  EchoServer echo(pool.executor());
  auto instance = makeInstance(pool, kDoc);
  ASSERT_TRUE(instance->start());
  auto late = std::make_shared<RecordingHandler>("late");
  ASSERT_TRUE(instance->outboundManager().addHandler(late));
  // The instance is already running, so adding the handler starts it at once.
  EXPECT_EQ(late->starts, 1);

  auto built = buildHandler(*instance, R"({"tag":"direct2","protocol":"freedom"})");
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_TRUE(instance->outboundManager().addHandler(*built));
  pool.run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "direct2", "tcp:127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    EXPECT_EQ(co_await echoThrough(**s, "abc"), "abc");
    // Closes only this outbound; the instance itself keeps running until the end of the coroutine.
    EXPECT_TRUE((*built)->close());
    char c;
    auto r = co_await (*s)->readSome(asio::buffer(&c, 1));
    EXPECT_TRUE(r.ec) << "closing the outbound ends its connections";
    // The closed outbound must refuse new connections too, not just end the old ones.
    auto after = co_await dial(instance, "direct2", "tcp:127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_FALSE(after);
    co_await instance->close();
  }());
  EXPECT_EQ(late->closes, 1);
}

TEST(Instance, BuildErrors) {
  IoPool pool;
  auto instance = makeInstance(pool, kDoc);
  // Each of the two configurations has one thing wrong: here the protocol, below the missing tag.
  auto unknown = buildHandler(*instance, R"({"tag":"x","protocol":"socks"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown outbound protocol \"socks\"");
  auto untagged = buildHandler(*instance, R"({"protocol":"freedom"})");
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().text(), "outbound has no tag");
  pool.run(instance->close());
}

}  // namespace
}  // namespace quillon::core
