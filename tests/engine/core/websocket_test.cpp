// The upgrade transports against scripted servers on an in-memory pipe: handshake checks,
// framing both ways, control frames, and refusals.
#include <gtest/gtest.h>

#include "core/stream/core_error.h"
#include "core/stream/pipe.h"
#include "core/transport/http_head.h"
#include "core/transport/http_upgrade.h"
#include "core/transport/websocket.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using test::IoPool;

// Reads a byte at a time so that nothing past the blank line is taken; frames the client sends
// next stay in the pipe for clientFrame. If the stream ends early, the part read so far is
// returned.
asio::awaitable<std::string> readHead(Stream& s) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await s.readSome(asio::buffer(&c, 1));
    if (r.ec) co_return head;
    head += c;
  }
  co_return head;
}

// Builds an unmasked frame with the short length form, so the payload must stay at 125 bytes or
// less: 126 and 127 in that byte announce a longer length field.
std::vector<unsigned char> serverFrame(unsigned opcode, std::string_view payload, bool fin = true) {
  std::vector<unsigned char> f(2 + payload.size());
  // The top bit marks the last fragment. Opcode 2 without it gives 0x02, the start of a message
  // that a frame with opcode 0 continues.
  f[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  f[1] = static_cast<unsigned char>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// Reads one masked client frame and returns (opcode, unmasked payload).
asio::awaitable<std::pair<unsigned, std::string>> clientFrame(Stream& s) {
  unsigned char h[2];
  co_await readExactly(s, asio::buffer(h));
  EXPECT_TRUE(h[1] & 0x80) << "client frames must be masked";
  // The top bit of this byte is the mask flag. A value of 126 means the real length is in the next
  // two bytes, high byte first; the tests write only a few bytes, so the eight-byte form is not
  // decoded.
  std::size_t len = h[1] & 0x7f;
  if (len == 126) {
    unsigned char l[2];
    co_await readExactly(s, asio::buffer(l));
    len = (std::size_t(l[0]) << 8) | l[1];
  }
  unsigned char mask[4];
  co_await readExactly(s, asio::buffer(mask));
  std::string payload(len, '\0');
  co_await readExactly(s, asio::buffer(payload));
  // The four mask bytes repeat over the payload, so byte 5 is combined with mask[1]. XOR is its
  // own inverse, which is why the same step masks and unmasks.
  for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  co_return std::make_pair(unsigned(h[0] & 0x0f), payload);
}

TEST(WebSocket, AcceptKeyFollowsTheRfcExample) {
  // The scripted servers below compute their answers with this same function, so an error in it
  // would cancel out there. Only this fixed pair ties it to the standard.
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The parser has three outcomes: an error, a complete header, and success with headerSize 0, which
// means that more bytes are needed.
TEST(WebSocket, FrameHeadersAreCheckedAsAClientMust) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool ok;
    std::size_t headerSize;
    std::uint64_t payload;
  };
  // The header size includes the extended length: 2 + 2 = 4 for the 126 form, where 0x01 0x00 is
  // 256, and 2 + 8 = 10 for the 127 form. An eight-byte length with its top bit set is refused.
  const Case cases[] = {
      {{0x82}, true, 0, 0},
      {{0x82, 0x05}, true, 2, 5},
      {{0x82, 126, 0x01}, true, 0, 0},
      {{0x82, 126, 0x01, 0x00}, true, 4, 256},
      {{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, true, 10, 65536},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
      {{0x82, 0x85}, false, 0, 0},          // masked by the server
      {{0xc2, 0x01}, false, 0, 0},          // reserved bit
      {{0x83, 0x01}, false, 0, 0},          // unknown opcode
      {{0x89, 126, 0, 200}, false, 0, 0},   // control frame too long
      {{0x09, 0x00}, false, 0, 0},          // fragmented control frame
  };
  for (const auto& c : cases) {
    auto h = parseWsFrameHeader(c.bytes);
    // Compared before the header is touched, because a refused one has no value to dereference.
    ASSERT_EQ(bool(h), c.ok) << c.bytes.size();
    if (c.ok) {
      EXPECT_EQ(h->headerSize, c.headerSize);
      // The payload size is checked only for a complete header.
      if (h->headerSize) {
        EXPECT_EQ(h->payloadSize, c.payload);
      }
    }
  }
}

// One connection runs through the whole life of a stream: upgrade, a ping in front of a fragmented
// message, a masked write, and a close frame from the server.
TEST(WebSocket, HandshakeFramesAndControlFrames) {
  IoPool pool;
  auto p = makePipe();
  WsConfig cfg;
  cfg.path = "/ws";
  cfg.headers = {{"X-Test", "1"}};
  // The tuple holds, in order, what the client read, the pong payload, the data the server
  // received, and whether the close frame gave eof.
  auto outcome = pool.run([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // Shared pointers, copied into the server coroutine, because it runs detached and may outlast
    // this frame.
    auto request = std::make_shared<std::string>();
    auto pong = std::make_shared<std::string>();
    auto data = std::make_shared<std::string>();
    auto server = p.far;
    asio::co_spawn(ex, [server, request, pong, data]() -> asio::awaitable<void> {
      *request = co_await readHead(*server);
      auto at = request->find("Sec-WebSocket-Key: ");
      // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
      // line.
      std::string key = request->substr(at + 19, request->find("\r\n", at) - at - 19);
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + websocketAccept(key) + "\r\n\r\n";
      std::vector<unsigned char> out(reply.begin(), reply.end());
      // These frames leave in the same write as the 101 answer, so the handshake has to pass on
      // whatever it read beyond the blank line. The ping comes first, then "hello" in two
      // fragments.
      for (auto f : {serverFrame(9, "hi"), serverFrame(2, "hel", false), serverFrame(0, "lo")})
        out.insert(out.end(), f.begin(), f.end());
      co_await writeAll(*server, asio::buffer(out));
      // The pong is expected ahead of the data, because the client answers the ping while it is
      // still reading "hello" and writes "abc" only afterwards.
      auto f1 = co_await clientFrame(*server);
      if (f1.first == 10) *pong = f1.second;
      auto f2 = co_await clientFrame(*server);
      if (f2.first == 2) *data = f2.second;
      // The two payload bytes are the close status 1000, high byte first.
      auto close = serverFrame(8, "\x03\xe8");
      co_await writeAll(*server, asio::buffer(close));
    }, asio::detached);
    StreamPtr near = p.near;
    std::string host = "example.com";
    auto ws = co_await websocketHandshake(near, cfg, host);
    EXPECT_TRUE(ws) << ws.error().text();
    if (!ws) co_return std::make_tuple(std::string(), std::string(), std::string(), false);
    std::string got;
    char buf[64];
    // Reading "hello" answers the ping on the way.
    while (got.size() < 5) {
      auto r = co_await (*ws)->readSome(asio::buffer(buf));
      // An early end leaves the text short, and the comparison with "hello" after the run reports
      // it.
      if (r.ec) break;
      got.append(buf, r.bytes);
    }
    co_await writeAll(**ws, asio::buffer(std::string("abc")));
    // The server sends its close frame only after it has stored the pong and the data, so once
    // this read has seen the end, both can be read below.
    auto end = co_await (*ws)->readSome(asio::buffer(buf));
    // A zero-byte read after the end still completes cleanly (Asio's TLS relies on it).
    auto none = co_await (*ws)->readSome(asio::buffer(buf, 0));
    EXPECT_FALSE(none.ec) << none.ec.message();
    co_return std::make_tuple(got, *pong, *data, end.ec == asio::error::eof);
  }());
  EXPECT_EQ(std::get<0>(outcome), "hello");
  EXPECT_EQ(std::get<1>(outcome), "hi");
  EXPECT_EQ(std::get<2>(outcome), "abc");
  EXPECT_TRUE(std::get<3>(outcome)) << "a close frame ends the stream";
}

// Early data: a first write of at most N bytes rides base64url-encoded in the upgrade request
// and is not framed again; a larger one goes as a frame after a plain upgrade; reads wait for
// the upgrade; an upgrade that fails fails the write and the reads.
TEST(WebSocket, EarlyDataRidesInTheUpgradeRequest) {
  struct Case {
    const char* name;
    // The longest first write, in bytes, that may ride in the request.
    std::uint32_t earlyData;
    std::string first;
    const char* protocolHeader;  // expected Sec-WebSocket-Protocol, or nullptr for none
    bool refuse;
  };
  // "hello?>" ends up with '_' in place of '/' and without the "==" padding. In the second case
  // the five bytes of "hello" are one over the limit of 4, so no header is expected.
  const Case cases[] = {
      {"fits", 2048, "hello?>", "aGVsbG8_Pg", false},  // '/'-free base64 would be "aGVsbG8/Pg=="
      {"too large", 4, "hello", nullptr, false},
      {"refused", 2048, "hi", "aGk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoPool pool;
    auto p = makePipe();
    WsConfig cfg;
    cfg.path = "/ws";
    cfg.earlyData = c.earlyData;
    auto out = pool.run([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string, error_code, error_code>> {
      auto ex = co_await asio::this_coro::executor;
      // Shared with the detached server coroutine, which may still be running when this one
      // returns.
      auto request = std::make_shared<std::string>();
      auto framed = std::make_shared<std::string>();
      auto server = p.far;
      asio::co_spawn(ex, [server, request, framed, refuse = c.refuse, early = c.protocolHeader != nullptr]() -> asio::awaitable<void> {
        *request = co_await readHead(*server);
        // The refusal comes only after the whole request was read, so the request text can be
        // checked for its early data in this case too.
        if (refuse) {
          co_await writeAll(*server, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\n\r\n")));
          co_await server->shutdownWrite();
          co_return;
        }
        auto at = request->find("Sec-WebSocket-Key: ");
        std::string key = request->substr(at + 19, request->find("\r\n", at) - at - 19);
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + websocketAccept(key) + "\r\n\r\n";
        // Sent along with the 101 answer, to complete the read that has been waiting since before
        // the first write.
        auto f = serverFrame(2, "world");
        std::vector<unsigned char> bytes(reply.begin(), reply.end());
        bytes.insert(bytes.end(), f.begin(), f.end());
        co_await writeAll(*server, asio::buffer(bytes));
        // The first frame the client sends: its first write when that did not ride along.
        auto frame = co_await clientFrame(*server);
        *framed = frame.second;
        (void)early;
      }, asio::detached);
      StreamPtr near = p.near;
      std::string host = "example.com";
      // With early data configured this returns a stream before the server has answered, and so
      // succeeds even in the refused case. The refusal can only show up in the later write and
      // read.
      auto ws = co_await websocketHandshake(near, cfg, host);
      EXPECT_TRUE(ws) << ws.error().text();
      if (!ws) co_return std::make_tuple(std::string(), std::string(), std::string(), error_code(), error_code());
      // A read before the first write waits for the upgrade.
      auto got = std::make_shared<std::string>();
      auto readEnd = std::make_shared<error_code>();
      auto readDone = std::make_shared<bool>(false);
      // Runs in a coroutine of its own: awaited in line, the read would wait for an upgrade that
      // only the write further down sets going. The copied stream pointer keeps the stream alive
      // for as long as the read lasts.
      asio::co_spawn(ex, [s = *ws, got, readEnd, readDone]() -> asio::awaitable<void> {
        char buf[16];
        auto r = co_await s->readSome(asio::buffer(buf));
        got->append(buf, r.bytes);
        *readEnd = r.ec;
        *readDone = true;
      }, asio::detached);
      // Carries the outcome of the upgrade too: for the refused case the write itself must report
      // upgradeFailed.
      auto w = co_await writeAll(**ws, asio::buffer(c.first));
      // Then one more write, which always goes as a frame.
      if (!w.ec) co_await writeAll(**ws, asio::buffer(std::string("next")));
      asio::steady_timer t(ex);
      // The read and the server are detached, so their results are polled for, at most 200 times 5
      // ms, about a second. A refused server never stores a frame, hence only the read is waited
      // for in that case.
      for (int i = 0; i < 200 && (!*readDone || (framed->empty() && !c.refuse)); ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      (*ws)->close();
      co_return std::make_tuple(*request, *framed, *got, w.ec, *readEnd);
    }());
    const auto& [request, framed, got, writeEc, readEc] = out;
    auto header = request.find("Sec-WebSocket-Protocol: ");
    if (c.protocolHeader) {
      // Stops here when the header is missing, since the position is used for substr on the next
      // line; 24 is the length of "Sec-WebSocket-Protocol: ".
      ASSERT_NE(header, std::string::npos) << request;
      EXPECT_EQ(request.substr(header + 24, request.find("\r\n", header) - header - 24), c.protocolHeader);
    } else {
      EXPECT_EQ(header, std::string::npos) << request;
    }
    if (c.refuse) {
      // Both directions must give the same error, so a caller learns the cause whichever side it
      // looks at.
      EXPECT_EQ(writeEc, make_error_code(CoreErrc::upgradeFailed));
      EXPECT_EQ(readEc, make_error_code(CoreErrc::upgradeFailed));
    } else {
      EXPECT_FALSE(writeEc) << writeEc.message();
      EXPECT_EQ(got, "world");
      // The server records only the first frame. When the first write rode in the request that
      // frame is "next"; when it was too large it is "hello" itself.
      EXPECT_EQ(framed, c.protocolHeader ? "next" : c.first) << "early data is not sent again";
    }
  }
}

// A scripted answer and the exact error text it must lead to.
struct Refusal {
  const char* reply;
  const char* error;
};

TEST(UpgradeTransports, BadAnswersAreClearErrors) {
  // "-01" fills the three places of a status but is not one, so it must be called malformed rather
  // than refused with a number. The last answer has no blank line, so the end of the connection
  // comes before the end of the head.
  const Refusal ws[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "websocket: upgrade refused with HTTP status 404"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "websocket: upgrade response has a wrong Sec-WebSocket-Accept"},
      {"garbage\r\n\r\n", "websocket: malformed HTTP response"},
      {"HTTP/1.1 -01 Yes\r\n\r\n", "websocket: malformed HTTP response status"},
      {"HTTP/1.1 101 OK\r\n", "websocket: connection closed before the HTTP response"},
  };
  // The second answer has the right status but names another protocol in Upgrade, so the status
  // alone must not be enough.
  const Refusal hu[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "httpupgrade: upgrade refused with HTTP status 200"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       "httpupgrade: response lacks the upgrade headers"},
  };
  IoPool pool;
  // Each attempt gets a fresh pipe and runs to its end before returning, which lets the inner
  // coroutine capture by reference. The pool is shared by all of them.
  auto attempt = [&](const char* reply, bool websocket) {
    auto p = makePipe();
    return pool.run([&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto server = p.far;
      std::string text = reply;
      asio::co_spawn(ex, [server, text]() -> asio::awaitable<void> {
        co_await readHead(*server);
        co_await writeAll(*server, asio::buffer(text));
        // Lets the client see the end of the connection; without it the answer that lacks a blank
        // line would leave the handshake waiting.
        co_await server->shutdownWrite();
      }, asio::detached);
      // (Two statements: GCC 12 miscompiles co_await inside a conditional expression.)
      Result<StreamPtr> r = Error("not run");
      WsConfig wsConfig;
      HttpUpgradeConfig huConfig;
      std::string host = "h";
      StreamPtr near = p.near;
      if (websocket) r = co_await websocketHandshake(near, wsConfig, host);
      else r = co_await httpUpgradeHandshake(near, huConfig, host);
      co_return r ? std::string("ok") : r.error().text();
    }());
  };
  for (const auto& c : ws) EXPECT_EQ(attempt(c.reply, true), c.error) << c.reply;
  for (const auto& c : hu) EXPECT_EQ(attempt(c.reply, false), c.error) << c.reply;
}

// After this handshake the stream has no framing, so bytes that arrive with the answer are already
// payload and must come out of the first read.
TEST(UpgradeTransports, HttpUpgradeKeepsBytesThatFollowTheAnswer) {
  IoPool pool;
  auto p = makePipe();
  auto got = pool.run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto server = p.far;
    auto request = std::make_shared<std::string>();
    asio::co_spawn(ex, [server, request]() -> asio::awaitable<void> {
      *request = co_await readHead(*server);
      // The header values differ in case from the request's "websocket" and must still match.
      // "early" follows the blank line in the same write.
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n\r\nearly";
      co_await writeAll(*server, asio::buffer(reply));
    }, asio::detached);
    HttpUpgradeConfig cfg;
    cfg.path = "/hu";
    StreamPtr near = p.near;
    // Already bracketed, and expected in the Host line exactly as given.
    std::string host = "[::1]";
    auto s = co_await httpUpgradeHandshake(near, cfg, host);
    if (!s) co_return s.error().text();
    char buf[5];
    co_await readExactly(**s, asio::buffer(buf));
    // The request can be read here because the server stores it before it sends the answer that
    // "early" came with.
    EXPECT_NE(request->find("GET /hu HTTP/1.1\r\nHost: [::1]\r\n"), std::string::npos) << *request;
    EXPECT_NE(request->find("Upgrade: websocket\r\n"), std::string::npos);
    co_return std::string(buf, 5);
  }());
  EXPECT_EQ(got, "early");
}

// Each call leaves out one more source, so the next in order must step in. A bare IPv6 address
// gains brackets, as its colons would otherwise read like a port separator.
TEST(UpgradeTransports, HostHeaderPrefersConfiguredThenServerNameThenAddress) {
  EXPECT_EQ(hostHeader("cdn.example", "sni.example", "1.2.3.4"), "cdn.example");
  EXPECT_EQ(hostHeader("", "sni.example", "1.2.3.4"), "sni.example");
  EXPECT_EQ(hostHeader("", "", "2001:db8::1"), "[2001:db8::1]");
}

}  // namespace
}  // namespace quillon::core
