// In-memory pipes, cancellation scopes and the relay between two streams.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>

#include "core/cancel_scope.h"
#include "core/relay.h"
#include "core/stream/core_error.h"
#include "core/stream/pipe.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using test::IoPool;

// Bytes are appended before the error is looked at, so data that arrives together with the end is
// kept. The error itself is dropped: a clean end and a failure both just return what came so far.
asio::awaitable<std::string> readAll(Stream& s) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto r = co_await s.readSome(asio::buffer(buf));
    out.append(buf, r.bytes);
    if (r.ec) co_return out;
  }
}

// Bytes keep their order however writes and reads fall across the pipe's ring: writes and
// reads smaller, larger and not multiples of its capacity.
TEST(Pipe, CarriesBytesAndEndsWithTheWriter) {
  // Sizes in bytes: the ring's capacity, the length of one write and the size of the buffer handed
  // to each read.
  struct Case {
    std::size_t capacity, write, read;
  };
  // In the first case one write is 625 times the ring (10000 / 16), so it can finish only while
  // the reader drains. With 16, 7 and 5 no size divides another, so the wrap falls at changing
  // offsets. In the last case the ring holds two whole writes but not a third (300000 > 262144).
  const Case cases[] = {{16, 10000, 1000}, {16, 7, 5}, {1000, 333, 999}, {4096, 65536, 1500}, {256 * 1024, 100000, 16384}};
  IoPool pool;
  std::string big(300000, 'x');
  // Since 7 and 26 have no common factor, all 26 letters appear before the pattern repeats (a, h,
  // o, v, c...). Lost, doubled or swapped bytes therefore show up unless they shift the data by a
  // multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.write) + " " + std::to_string(c.read));
    auto p = makePipe(c.capacity);
    auto got = pool.run([&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      // The writer needs a coroutine of its own: the data is larger than every ring in the table,
      // so writing it all before the first read would wait forever.
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        // The last write is cut to what remains: with writes of 65536 there are four full ones and
        // then 37856 bytes.
        for (std::size_t at = 0; at < big.size(); at += c.write)
          co_await writeAll(*p.near, asio::buffer(big.data() + at, std::min(c.write, big.size() - at)));
        // The read loop below leaves only on an error, so without this end it would wait until the
        // pool's time limit aborts the test.
        co_await p.near->shutdownWrite();
      }, asio::detached);
      std::string out;
      std::vector<char> buf(c.read);
      for (;;) {
        auto r = co_await p.far->readSome(asio::buffer(buf));
        out.append(buf.data(), r.bytes);
        if (r.ec) co_return out;
      }
    }());
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool so that a mismatch does not print two strings of 300000 characters.
    EXPECT_TRUE(got == big);
  }
}

// The two ends see a close differently. The peer first gets the buffered bytes, then the reason on
// reads and broken_pipe on writes, while the end that closed gets operation_aborted on its own
// reads.
TEST(Pipe, ClosingEndsBothWaysAndCarriesAReason) {
  IoPool pool;
  auto p = makePipe();
  pool.run([&]() -> asio::awaitable<void> {
    co_await writeAll(*p.near, asio::buffer(std::string("abc")));
    p.near->closeWithError(make_error_code(CoreErrc::badVlessResponse));
    char buf[8];
    // The three bytes written before the close must come out first; only the next read reports the
    // reason.
    auto r = co_await p.far->readSome(asio::buffer(buf));
    EXPECT_EQ(r.bytes, 3u);
    r = co_await p.far->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, make_error_code(CoreErrc::badVlessResponse));
    auto w = co_await p.far->writeSome(asio::buffer(std::string("x")));
    EXPECT_EQ(w.ec, asio::error::broken_pipe);
    r = co_await p.near->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::operation_aborted);
  }());
}

TEST(Pipe, CloseWakesAPendingRead) {
  IoPool pool;
  auto p = makePipe();
  auto ec = pool.run([&]() -> asio::awaitable<error_code> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // The delay gives the read below time to suspend, so that the close meets a waiting read.
      // Both coroutines share one strand, and the timer wait leaves it free for the read to start.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      p.far->close();
    }, asio::detached);
    char buf[8];
    auto r = co_await p.far->readSome(asio::buffer(buf));
    co_return r.ec;
  }());
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

TEST(CancelScope, ChildrenAndCallbacksFollowTheParent) {
  auto root = CancelScope::make();
  auto child = root->child();
  auto grandchild = child->child();
  int runs = 0, dropped = 0;
  // The returned handle keeps the callback registered, so it has to be held in a variable until
  // the scope is cancelled.
  auto keep = grandchild->onCancel([&] { ++runs; });
  {
    // This handle dies at the end of the block, before the cancel, which withdraws its callback:
    // `dropped` stays 0.
    auto gone = grandchild->onCancel([&] { ++dropped; });
  }
  root->cancel();
  // A second cancel must change nothing; `runs` is still 1 afterwards.
  root->cancel();
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // On a scope that is already cancelled the callback runs at once, within onCancel, so late
  // registrations do not miss the event. A child made late starts out cancelled for the same
  // reason.
  auto after = grandchild->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  auto lateChild = root->child();
  EXPECT_TRUE(lateChild->cancelled());
}

TEST(Relay, CopiesBothWaysAndPassesHalfCloseOn) {
  IoPool pool;
  auto a = makePipe();  // client <-> relay
  auto b = makePipe();  // relay <-> server
  auto result = pool.run([&]() -> asio::awaitable<std::tuple<std::string, std::string, error_code>> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the detached relay coroutine. `ec` is a plain field, written before `finished`
    // is stored with release and read only after an acquire load saw true.
    struct Done {
      error_code ec;
      std::atomic<bool> finished{false};
    };
    auto relayDone = std::make_shared<Done>();
    asio::co_spawn(ex, [&, relayDone]() -> asio::awaitable<void> {
      StreamPtr left = a.far, right = b.near;
      relayDone->ec = co_await relayStreams(left, right, std::chrono::seconds(10));
      relayDone->finished.store(true, std::memory_order_release);
    }, asio::detached);
    co_await writeAll(*a.near, asio::buffer(std::string("ping")));
    co_await a.near->shutdownWrite();
    // readAll returns only at an end or error, so getting past this line already shows that the
    // relay passed the client's half-close on. The answer then travels back while the other
    // direction is finished.
    std::string atServer = co_await readAll(*b.far);
    co_await writeAll(*b.far, asio::buffer(std::string("pong")));
    co_await b.far->shutdownWrite();
    std::string atClient = co_await readAll(*a.near);
    asio::steady_timer t(ex);
    // The client can see its end before relayStreams has returned, so its result is awaited for up
    // to about a second (100 waits of 10 ms).
    for (int i = 0; i < 100 && !relayDone->finished.load(std::memory_order_acquire); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    // would_block marks a relay that never finished, which makes the last check fail instead of
    // passing on an empty error code.
    error_code relayResult = relayDone->finished.load(std::memory_order_acquire) ? relayDone->ec : asio::error::would_block;
    co_return std::make_tuple(atServer, atClient, relayResult);
  }());
  EXPECT_EQ(std::get<0>(result), "ping");
  EXPECT_EQ(std::get<1>(result), "pong");
  EXPECT_FALSE(std::get<2>(result)) << std::get<2>(result).message();
}

// Nobody writes to or closes the outer ends, so only the 50 ms idle limit can end this relay.
TEST(Relay, IdleConnectionsEnd) {
  IoPool pool;
  auto a = makePipe();
  auto b = makePipe();
  auto ec = pool.run([&]() -> asio::awaitable<error_code> {
    StreamPtr left = a.far, right = b.near;
    co_return co_await relayStreams(left, right, std::chrono::milliseconds(50));
  }());
  EXPECT_EQ(ec, make_error_code(CoreErrc::idleTimeout));
}

// One side half-closes and the other stays silent: the connection ends within the short
// limit for half-closed connections, not the (long) idle limit; while answers keep coming,
// a half-closed connection lives on.
TEST(Relay, AHalfClosedConnectionEndsSoonWhenNothingMoreComes) {
  IoPool pool;
  struct Case {
    const char* name;
    bool serverAnswers;
  };
  for (const auto& c : {Case{"silent server", false}, Case{"server answers for a while", true}}) {
    SCOPED_TRACE(c.name);
    auto a = makePipe();
    auto b = makePipe();
    auto [ec, took, answered] = pool.run([&]() -> asio::awaitable<std::tuple<error_code, std::chrono::milliseconds, std::size_t>> {
      auto ex = co_await asio::this_coro::executor;
      co_await a.near->shutdownWrite();
      auto answered = std::make_shared<std::size_t>(0);
      auto readToEnd = std::make_shared<bool>(false);  // the strand orders its accesses
      if (c.serverAnswers) {
        // Every 500 ms for 7 s: longer than the half-closed limit, never silent as long.
        asio::co_spawn(ex, [server = b.far]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 14; ++i) {
            t.expires_after(std::chrono::milliseconds(500));
            co_await t.async_wait(asio::use_awaitable);
            auto w = co_await writeAll(*server, asio::buffer(std::string("x")));
            // A failed write means that the relay has already closed the pipe; the checks on time
            // and count then report it.
            if (w.ec) co_return;
          }
          co_await server->shutdownWrite();
        }, asio::detached);
        // Counts what comes through to the client while the relay runs; the expected 14 is one
        // byte for each of the server's writes.
        asio::co_spawn(ex, [client = a.near, answered, readToEnd]() -> asio::awaitable<void> {
          char buf[16];
          for (;;) {
            auto r = co_await client->readSome(asio::buffer(buf));
            *answered += r.bytes;
            if (r.ec) break;
          }
          *readToEnd = true;
        }, asio::detached);
      }
      auto t0 = std::chrono::steady_clock::now();
      StreamPtr left = a.far, right = b.near;
      auto ec = co_await relayStreams(left, right, std::chrono::seconds(60));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      asio::steady_timer wait(ex);
      // The relay may return before the client has read the last bytes, so the count is taken only
      // after its reader is done, or after about a second. The silent case has no reader and skips
      // the loop.
      for (int i = 0; c.serverAnswers && i < 100 && !*readToEnd; ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::use_awaitable);
      }
      co_return std::make_tuple(ec, took, *answered);
    }(), std::chrono::seconds(20));
    if (c.serverAnswers) {
      EXPECT_FALSE(ec) << ec.message();
      // The server speaks for 7 s (14 times 500 ms); half a second is left as slack for the
      // timers.
      EXPECT_GE(took, std::chrono::milliseconds(6500));
      EXPECT_EQ(answered, 14u);
    } else {
      // The same code as for an idle connection, so the elapsed time is what tells the two limits
      // apart: at least 4.5 s and under 9 s, far from the 60 s passed in as the idle limit.
      EXPECT_EQ(ec, make_error_code(CoreErrc::idleTimeout));
      EXPECT_GE(took, std::chrono::milliseconds(4500));
      EXPECT_LT(took, std::chrono::milliseconds(9000));
    }
  }
}

}  // namespace
}  // namespace quillon::core
