// Vision over a fake security layer with RawAccess on an in-memory pipe, the test playing the
// server: the VLESS header and the first block leave together, each direction switches to raw
// exactly after its own direct block (not a byte earlier or later), and traffic that is not
// TLS 1.3 stays inside the security layer for good.
#include <gtest/gtest.h>

#include "../test_support.h"
#include "core/outbound/vision/unpadder.h"
#include "core/outbound/vision/vision_error.h"
#include "core/outbound/vision/vision_stream.h"
#include "core/outbound/vless_header.h"
#include "core/outbound/vless_stream.h"
#include "core/stream/pipe.h"
#include "fake_secure_stream.h"
#include "tls_bytes.h"

namespace quillon::core::vision {
namespace {

using core::test::IoPool;
using test::readRecord;
using test::recordOf;
using test::writeRecord;

constexpr UserId kUser{0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38, 0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};

// (Variadic, not an initializer list: GCC 12 cannot keep one in a coroutine frame.)
template <class... Parts>
std::vector<unsigned char> join(const Parts&... parts) {
  std::vector<unsigned char> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// One client connection and the server's end of it.
struct Connection {
  std::shared_ptr<test::FakeSecureStream> secure;
  std::shared_ptr<VisionStream> vision;
  std::shared_ptr<PipeEnd> server;
  std::vector<unsigned char> header;
  // The server's Vision halves, as the reference server runs them.
  TrafficState serverState;
  PaddingWriter serverWriter{serverState, kUser, kDefaultTestseed, defaultRandom()};
  Unpadder serverUnpadder{kUser};

  Connection() {
    auto pipe = makePipe();
    server = pipe.far;
    secure = std::make_shared<test::FakeSecureStream>(pipe.near);
    header = *encodeVlessRequest(kUser, VlessCommand::tcp, Destination{Network::tcp, "127.0.0.1", 443}, "xtls-rprx-vision");
    auto vless = std::make_shared<VlessStream>(secure, header);
    vision = std::make_shared<VisionStream>(vless, *secure, kUser);
  }

  // The server takes one record and unpads it.
  asio::awaitable<std::vector<unsigned char>> serverReadsRecord() {
    auto body = co_await readRecord(*server);
    std::vector<unsigned char> out;
    serverUnpadder.feed(body, out);
    if (!out.empty()) filterTls(serverState, out);
    co_return out;
  }
  // The server pads inner bytes (its own filter sees them first) into one record.
  std::vector<unsigned char> serverPads(const std::vector<unsigned char>& inner, bool responseHeader) {
    auto out = serverWriter.padding() ? serverWriter.pad(inner) : PaddingWriter::Output{inner};
    if (responseHeader) out.bytes.insert(out.bytes.begin(), {0x00, 0x00});
    return out.bytes;
  }
};

asio::awaitable<std::vector<unsigned char>> readN(Stream& s, std::size_t n) {
  std::vector<unsigned char> out(n);
  auto r = co_await readExactly(s, asio::buffer(out));
  out.resize(r.bytes);
  co_return out;
}

// The inner TLS 1.3 handshake, up to the point where both sides have sent their last padded
// handshake bytes.
asio::awaitable<void> handshake(Connection& c) {
  auto hello = test::clientHello();
  co_await writeAll(*c.vision, asio::buffer(hello));
  auto first = co_await readRecord(*c.server);
  // The VLESS header and the first block came in one record.
  EXPECT_TRUE(first.size() > c.header.size() && std::equal(c.header.begin(), c.header.end(), first.begin()));
  std::vector<unsigned char> got;
  c.serverUnpadder.feed({first.data() + c.header.size(), first.size() - c.header.size()}, got);
  filterTls(c.serverState, got);
  EXPECT_EQ(got, hello);

  auto flight = join(test::serverHello(0x1301, true), test::record(0x17, 2000));
  co_await writeRecord(*c.server, c.serverPads(flight, true));
  auto back = co_await readN(*c.vision, flight.size());
  EXPECT_EQ(back, flight);

  auto finished = join(test::record(0x14, 1), test::record(0x17, 53));
  co_await writeAll(*c.vision, asio::buffer(finished));
  auto got1 = co_await c.serverReadsRecord();
  EXPECT_EQ(got1, finished);
  EXPECT_EQ(c.secure->writeSwitches, 0);
  EXPECT_EQ(c.secure->readSwitches, 0);
}

TEST(VisionStream, Tls13InsideSwitchesEachDirectionAfterItsDirectBlock) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    Connection c;
    co_await handshake(c);

    // Uplink: the request goes padded with the direct command, inside the layer; what follows
    // goes raw.
    auto request = test::record(0x17, 400, 0x31);
    co_await writeAll(*c.vision, asio::buffer(request));
    auto got2 = co_await c.serverReadsRecord();
    EXPECT_EQ(got2, request);
    EXPECT_TRUE(c.serverUnpadder.over());
    EXPECT_EQ(c.serverUnpadder.endCommand(), Command::paddingDirect);
    EXPECT_EQ(c.secure->writeSwitches, 1);
    EXPECT_TRUE(c.vision->writesDirect());
    auto more = test::record(0x17, 3000, 0x32);
    co_await writeAll(*c.vision, asio::buffer(more));
    auto got3 = co_await readN(*c.server, more.size());
    EXPECT_EQ(got3, more) << "not raw after the direct block";

    // Downlink: the answer's direct block and raw inner records in one burst; the client
    // must not read the raw part as records.
    auto answer = test::record(0x17, 700, 0x41);
    auto rawAfter = join(test::record(0x17, 5000, 0x42), test::record(0x17, 90, 0x43));
    auto burst = join(recordOf(c.serverPads(answer, false)), rawAfter);
    co_await writeAll(*c.server, asio::buffer(burst));
    auto got4 = co_await readN(*c.vision, answer.size());
    EXPECT_EQ(got4, answer);
    EXPECT_EQ(c.secure->readSwitches, 1);
    EXPECT_TRUE(c.vision->readsDirect());
    auto got5 = co_await readN(*c.vision, rawAfter.size());
    EXPECT_EQ(got5, rawAfter);
    // And the pipe itself from then on.
    auto late = test::record(0x17, 100, 0x44);
    co_await writeAll(*c.server, asio::buffer(late));
    auto got6 = co_await readN(*c.vision, late.size());
    EXPECT_EQ(got6, late);
    EXPECT_EQ(c.secure->readSwitches, 1);
    EXPECT_EQ(c.secure->writeSwitches, 1);
  }());
}

TEST(VisionStream, ADirectBlockSplitAcrossRecordsSwitchesOnlyWhenItIsComplete) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    // The block cut inside its header, inside its content, and just before its padding ends;
    // raw inner bytes follow the second record at once.
    const std::array<std::size_t, 3> cuts{3, 5 + 100, 0};
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(cut);
      Connection c;
      co_await handshake(c);
      auto answer = test::record(0x17, 300, 0x51);
      auto block = c.serverPads(answer, false);
      if (cut == 0) cut = block.size() - 1;
      std::vector<unsigned char> head(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
      std::vector<unsigned char> tail(block.begin() + static_cast<std::ptrdiff_t>(cut), block.end());
      auto rawAfter = test::record(0x17, 64, 0x52);
      co_await writeAll(*c.server, asio::buffer(join(recordOf(head), recordOf(tail), rawAfter)));
      auto content = co_await readN(*c.vision, answer.size());
      EXPECT_EQ(content, answer);
      auto raw = co_await readN(*c.vision, rawAfter.size());
      EXPECT_EQ(raw, rawAfter);
      EXPECT_EQ(c.secure->readSwitches, 1);
      EXPECT_EQ(c.secure->recordsRead, 3u) << "the raw bytes were read as a record";
    }
  }());
}

TEST(VisionStream, PlainTrafficStaysInsideTheSecurityLayer) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    Connection c;
    std::vector<unsigned char> sent, received;
    for (int i = 0; i < 12; ++i) {
      std::vector<unsigned char> data(100 + i, static_cast<unsigned char>('a' + i));
      co_await writeAll(*c.vision, asio::buffer(data));
      sent.insert(sent.end(), data.begin(), data.end());
      auto body = co_await readRecord(*c.server);  // every write still one record of the layer
      EXPECT_FALSE(body.empty());
      if (i == 0) body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.header.size()));
      c.serverUnpadder.feed(body, received);
      // The echo, padded by the server until its own filter gives up.
      std::vector<unsigned char> echo = data;
      auto padded = c.serverPads(echo, i == 0);
      co_await writeRecord(*c.server, padded);
      auto got9 = co_await readN(*c.vision, echo.size());
      EXPECT_EQ(got9, echo);
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(c.serverUnpadder.over());
    EXPECT_EQ(c.serverUnpadder.endCommand(), Command::paddingEnd);
    EXPECT_EQ(c.secure->writeSwitches, 0);
    EXPECT_EQ(c.secure->readSwitches, 0);
    // The end of the uplink goes through the layer too.
    co_await c.vision->shutdownWrite();
    std::array<unsigned char, 3> alert{};
    co_await readExactly(*c.server, asio::buffer(alert));
    EXPECT_EQ(alert[0], test::kCloseNotify);
  }());
}

TEST(VisionStream, AClientThatSaysNothingOpensWithHeaderAndPaddingOnly) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    const std::array<bool, 2> ways{false, true};
    for (bool viaShutdown : ways) {
      SCOPED_TRACE(viaShutdown ? "shutdown" : "flush");
      Connection c;
      if (viaShutdown) co_await c.vision->shutdownWrite();
      else co_await c.vision->flushFirst();
      co_await c.vision->flushFirst();  // a second time sends nothing
      auto first = co_await readRecord(*c.server);
      EXPECT_TRUE(first.size() > c.header.size() + 21);
      if (first.size() <= c.header.size() + 21) co_return;
      EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), first.begin()));
      std::vector<unsigned char> got;
      c.serverUnpadder.feed({first.data() + c.header.size(), first.size() - c.header.size()}, got);
      EXPECT_TRUE(got.empty());
      EXPECT_FALSE(c.serverUnpadder.midBlock());
      std::size_t blockSize = first.size() - c.header.size();
      EXPECT_GE(blockSize, 21u + 900u);
      EXPECT_LT(blockSize, 21u + 1400u);
      if (!viaShutdown) {
        // Later data needs no user id again.
        co_await writeAll(*c.vision, asio::buffer(std::string("later")));
        auto got10 = co_await c.serverReadsRecord();
        EXPECT_EQ(got10, (std::vector<unsigned char>{'l', 'a', 't', 'e', 'r'}));
      }
    }
  }());
}

TEST(VisionStream, TheEndOfTheDownlinkInsideABlockIsAnError) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::size_t keep;  // bytes of the padded answer the server sends before it closes
      error_code expected;
      std::size_t content;
    };
    // Padded answer: response header, user id, one block of 5 content bytes and 3 padding.
    const Case cases[] = {
        {"inside the content", 2 + 16 + 5 + 2, make_error_code(VisionErrc::truncatedBlock), 2},
        {"inside the padding", 2 + 16 + 5 + 5 + 1, make_error_code(VisionErrc::truncatedBlock), 5},
        {"inside the header", 2 + 16 + 3, make_error_code(VisionErrc::truncatedBlock), 0},
        {"after the user id", 2 + 16, make_error_code(VisionErrc::truncatedBlock), 0},
        {"at the block's end", 2 + 16 + 5 + 5 + 3, asio::error::eof, 5},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      Connection c;
      std::vector<unsigned char> answer{0, 0};
      appendBlock(answer, &kUser, Command::paddingContinue, std::vector<unsigned char>{1, 2, 3, 4, 5}, 3);
      answer.resize(k.keep);
      co_await writeRecord(*c.server, answer);
      c.server->close();
      std::vector<unsigned char> got;
      error_code end;
      for (;;) {
        unsigned char buf[64];
        auto r = co_await c.vision->readSome(asio::buffer(buf));
        got.insert(got.end(), buf, buf + r.bytes);
        if (r.ec) {
          end = r.ec;
          break;
        }
        EXPECT_GT(r.bytes, 0u) << "a read without an error returns data";
      }
      EXPECT_EQ(end, k.expected) << end.message();
      EXPECT_EQ(got.size(), k.content);
    }
  }());
}

}  // namespace
}  // namespace quillon::core::vision
