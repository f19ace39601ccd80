// The HTTP/2 client against a server of the tests' own that resets streams, sends GOAWAY and
// drops connections on request; and the client's own endings: close, cancel, dropped streams.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "h2_dial.h"
#include "h2_test_server.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using h2::RequestStreamPtr;

// Method and endStream keep the defaults of h2::Request; the tests rely on the body staying open
// for writing.
h2::Request post(std::string path) {
  h2::Request r;
  r.scheme = "http";
  r.authority = "127.0.0.1";
  r.path = std::move(path);
  return r;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  // With as_tuple a cancelled timer returns early instead of throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Echoed {
  // Kept apart because a stream can fail in one direction while the other has already finished.
  error_code writeError, readError;
  std::string body;
};

// Writes `up` in pieces (ending the body if `end`), reading the echo at the same time.
asio::awaitable<Echoed> talk(RequestStreamPtr s, std::string up, bool end = true) {
  Echoed out;
  auto writer = [](RequestStreamPtr st, const std::string& data, bool finish) -> asio::awaitable<error_code> {
    // 100000 bytes go out as three pieces of 32768 and one of 1696. Empty data skips the loop, so
    // nothing is sent but the end, and not even that if finish is false.
    for (std::size_t at = 0; at < data.size(); at += 32768) {
      auto w = co_await writeAll(*st, asio::buffer(data.data() + at, std::min<std::size_t>(32768, data.size() - at)));
      if (w.ec) co_return w.ec;
    }
    if (finish) co_return co_await st->shutdownWrite();
    co_return error_code{};
  };
  auto results = co_await (writer(s, up, end) && readBody(*s, out.body));
  out.writeError = std::get<0>(results);
  out.readError = std::get<1>(results);
  co_return out;
}

class H2Server : public ::testing::Test {
 protected:
  // Every test gets a new server, so its ping and echo counters start afresh. Members are
  // destroyed in reverse order, so the pool is gone before the server stops.
  H2TestServer server_;
  IoPool pool_{2};
  CancelScopePtr scope_ = CancelScope::make();
};

TEST_F(H2Server, AResetStreamEndsAloneWhileOthersGoOn) {
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto c = *conn;
    // The server resets this stream once it has received 65536 bytes, an eighth of the 512 KiB
    // that talk wants to send, so the reset falls in the middle of the transfer.
    auto reset = co_await c->open(post("/reset/65536"));
    auto echo = co_await c->open(post("/echo"));
    if (!reset || !echo) co_return "open failed";
    std::string up = patterned(512 * 1024, 1);
    auto both = co_await (talk(*reset, up) && talk(*echo, up));
    auto& [r, e] = both;
    std::string errors;
    if (r.readError != asio::error::connection_reset) errors += "reset stream read: " + r.readError.message() + "; ";
    // Echo data still queued at the reset is thrown away, so the whole body can't come back.
    if (r.body.size() >= up.size()) errors += "reset stream got everything; ";
    if (e.readError || e.writeError || e.body != up) errors += "echo stream broke; ";
    if (!c->usable()) errors += "connection unusable; ";
    // A further stream shows that the connection itself still works, beyond what usable() claims.
    auto again = co_await c->open(post("/echo"));
    if (!again) co_return errors + "no stream after the reset";
    auto more = co_await talk(*again, std::string("after"));
    if (more.body != "after") errors += "stream after the reset broke; ";
    c->close();
    co_return errors;
  }());
  EXPECT_EQ(result, "");
}

TEST_F(H2Server, GoawayLetsStartedStreamsFinishAndRefusesNewOnes) {
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto c = *conn;
    // This stream has to be opened before the /goaway one. GOAWAY names the last stream the server
    // will serve, and client stream ids only grow, so the earlier stream is covered by it.
    auto first = co_await c->open(post("/echo"));
    if (!first) co_return "open failed";
    std::string part1 = patterned(100000, 2), part2 = patterned(70000, 3);
    auto w = co_await writeAll(**first, asio::buffer(part1));
    if (w.ec) co_return "write: " + w.ec.message();
    auto last = co_await c->open(post("/goaway"));
    if (!last) co_return "open failed";
    // The server submits GOAWAY while it answers the request head, before there is anything to
    // echo. Reading this echo to its end therefore gives the client the time to learn of it before
    // usable() is checked.
    auto l = co_await talk(*last, part2);
    std::string errors;
    if (l.readError || l.body != part2) errors += "the stream named last broke; ";
    if (c->usable()) errors += "usable after GOAWAY; ";
    auto refused = co_await c->open(post("/echo"));
    if (refused) errors += "opened a stream after GOAWAY; ";
    // The second part goes out after GOAWAY on the stream that sent its first 100000 bytes before
    // it, so the echo must hold all 170000 bytes in order.
    auto f = co_await talk(*first, part2);
    if (f.readError || f.body != part1 + part2) errors += "the started stream broke; ";
    co_return errors;
  }());
  EXPECT_EQ(result, "");
}

TEST_F(H2Server, AnswersThePeersPing) {
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto s = co_await (*conn)->open(post("/ping"));
    if (!s) co_return std::string("open failed");
    auto e = co_await talk(*s, std::string("pong"));
    // The answer may still be on its way when the echo is done.
    for (int i = 0; i < 200 && server_.pingAcks() == 0; ++i) co_await sleepFor(std::chrono::milliseconds(10));
    (*conn)->close();
    co_return e.body == "pong" ? std::string() : std::string("echo broke");
  }());
  EXPECT_EQ(result, "");
  // One request to /ping makes the server submit one PING, so exactly one acknowledgement is due.
  // The loop above gives it about two seconds.
  EXPECT_EQ(server_.pingAcks(), 1);
}

TEST_F(H2Server, ADroppedConnectionFailsEveryStream) {
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto c = *conn;
    auto waiting = co_await c->open(post("/echo"));
    // The server gives up the whole connection after 1000 bytes on this stream; 5000 are sent, so
    // the limit is certain to be passed if they arrive.
    auto dropping = co_await c->open(post("/drop/1000"));
    if (!waiting || !dropping) co_return "open failed";
    // Neither body is ended, so the server never finishes either echo. The first stream sends
    // nothing at all and just waits, so only the loss of the connection can end its read.
    auto both = co_await (talk(*waiting, std::string(), false) && talk(*dropping, patterned(5000, 4), false));
    auto& [a, b] = both;
    std::string errors;
    if (!a.readError) errors += "the waiting stream ended cleanly; ";
    if (!b.readError) errors += "the dropping stream ended cleanly; ";
    if (c->usable()) errors += "usable after the drop; ";
    if (c->openStreams() != 0) errors += "streams left; ";
    auto after = co_await c->open(post("/echo"));
    if (after) errors += "opened a stream on a dead connection; ";
    co_return errors;
  }());
  EXPECT_EQ(result, "");
}

// Closing the connection or cancelling its scope ends a stream that waits for data, at once.
TEST_F(H2Server, CloseAndCancelEndWaitingStreams) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    // The connection is dialled with this scope and not with the fixture's, so cancelling it in
    // one round can't touch the other.
    auto scope = CancelScope::make();
    auto result = pool_.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await dialH2(server_.port(), scope);
      if (!conn) co_return conn.error().text();
      auto c = *conn;
      auto s = co_await c->open(post("/echo"));
      if (!s) co_return "open failed";
      auto w = co_await writeAll(**s, asio::buffer("ping", 4));
      if (w.ec) co_return "write failed";
      // The coroutine takes its arguments by value and so depends on no closure. The 200 ms leave
      // time for "ping" to come back, which the check of body relies on.
      auto stop = [](h2::ConnectionPtr conn, CancelScopePtr scope, bool cancel) -> asio::awaitable<void> {
        co_await sleepFor(std::chrono::milliseconds(200));
        if (cancel) scope->cancel();
        else conn->close();
      };
      std::string body;
      // One side returns nothing, so the combined result is just the error of readBody. It is
      // empty after a clean eof, which would be wrong here: the request body was never ended, so
      // the server has no reason to finish.
      auto both = co_await (readBody(**s, body) && stop(c, scope, cancel));
      std::string errors;
      if (!both) errors += "read ended cleanly; ";
      if (body != "ping") errors += "echo before the end lost; ";
      if (c->usable()) errors += "usable; ";
      auto after = co_await c->open(post("/echo"));
      if (after) errors += "opened a stream after the end; ";
      co_return errors;
    }());
    EXPECT_EQ(result, "");
  }
}

TEST_F(H2Server, ADroppedRequestStreamIsResetAndTheConnectionGoesOn) {
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto c = *conn;
    {
      // The only handle the test has on the stream ends with this block, with the body unfinished
      // and its echo unread.
      auto s = co_await c->open(post("/echo"));
      if (!s) co_return "open failed";
      // The temporary string lives until the end of the full expression, which includes the
      // co_await, so the buffer stays valid during the write.
      auto w = co_await writeAll(**s, asio::buffer(patterned(300000, 5)));
      if (w.ec) co_return "write failed";
    }
    auto next = co_await c->open(post("/echo"));
    if (!next) co_return "open after drop failed";
    auto e = co_await talk(*next, std::string("next"));
    std::string errors;
    if (e.body != "next") errors += "stream after the drop broke; ";
    // Reaches zero only if the dropped stream was taken off the connection as well as the finished
    // one.
    if (c->openStreams() != 0) errors += std::to_string(c->openStreams()) + " streams left; ";
    co_return errors;
  }());
  EXPECT_EQ(result, "");
}

// What the reader has not consumed is not acknowledged: the server cannot send more than the
// stream's window ahead of the reader.
TEST_F(H2Server, UnreadDataHoldsTheServerBack) {
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await dialH2(server_.port(), scope_);
    if (!conn) co_return conn.error().text();
    auto s = co_await (*conn)->open(post("/echo"));
    if (!s) co_return "open failed";
    std::string up = patterned(kSize, 6);
    // Writing everything before reading works here because the server takes in the upload and
    // queues the echo in memory without a limit. Only the way back is held up.
    auto w = co_await writeAll(**s, asio::buffer(up));
    if (w.ec) co_return "write failed";
    co_await (*s)->shutdownWrite();
    long held = 0;
    // Waits up to five seconds for the server to hold 10 MiB, that is 16 MiB less the 4 MiB window
    // and 2 MiB of slack. It stops as soon as that much is held.
    for (int i = 0; i < 100 && held < long(kSize) - 6 * 1024 * 1024; ++i) {
      co_await sleepFor(std::chrono::milliseconds(50));
      held = server_.unsentEcho();
    }
    std::string errors;
    // The stream window is 4 MiB; much more than that sent back would mean acknowledging
    // data nobody read.
    if (held < long(kSize) - 6 * 1024 * 1024) errors += "server held back only " + std::to_string(held) + "; ";
    std::string body;
    // Reading now opens the window again, so the rest must follow complete and in order, and the
    // server's count must fall back to zero.
    auto ec = co_await readBody(**s, body);
    if (ec || body != up) errors += "echo differs; ";
    if (server_.unsentEcho() != 0) errors += "server still holds data; ";
    (*conn)->close();
    co_return errors;
  }(), std::chrono::seconds(60));
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace quillon::core
