// XUDP framing: the frames a flow sends (New once with the destination and global id, Keep
// after), and what the reader makes of the server's frames, well-formed or not.
#include <gtest/gtest.h>

#include "../test_support.h"
#include "core/outbound/vision/vision_error.h"
#include "core/outbound/vision/xudp_frame.h"
#include "core/outbound/vision/xudp_packet_stream.h"
#include "core/stream/pipe.h"

namespace quillon::core::vision {
namespace {

using core::test::IoPool;

// Eight different byte values, so an id that is reordered, cut or shifted shows up when whole
// frames are compared.
constexpr GlobalId kId{1, 2, 3, 4, 5, 6, 7, 8};

// The expected bytes are put together by hand, so the encoder is held to the wire format itself,
// and then the encoder's own output goes through parseMuxMeta to show that both sides agree on it.
TEST(XudpFrame, NewThenKeepFrames) {
  struct Case {
    const char* name;
    Destination destination;
    std::vector<unsigned char> address;  // port, type, address as encoded
  };
  const Case cases[] = {
      {"IPv4", {Network::udp, "127.0.0.1", 5353}, {0x14, 0xe9, 0x01, 127, 0, 0, 1}},
      {"IPv6", {Network::udp, "::1", 53}, {0x00, 0x35, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"domain", {Network::udp, "dns.example", 853}, {0x03, 0x55, 0x02, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
  };
  const std::vector<unsigned char> datagram{'p', 'i', 'n', 'g'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> out;
    ASSERT_TRUE(appendXudpOpen(out, c.destination, kId, datagram));
    // Session 0 in two bytes, status 1 (New), option 1 (data follows), network 2 (UDP). The
    // address and then the global id come after these five bytes.
    std::vector<unsigned char> meta{0, 0, 0x01, 0x01, 0x02};
    meta.insert(meta.end(), c.address.begin(), c.address.end());
    meta.insert(meta.end(), kId.begin(), kId.end());
    // The leading length is big-endian and counts the meta alone, neither itself nor the datagram.
    // For the IPv4 case that is 5 + 7 + 8 = 20, so the frame opens with 0x00 0x14.
    std::vector<unsigned char> expected{static_cast<unsigned char>(meta.size() >> 8), static_cast<unsigned char>(meta.size())};
    expected.insert(expected.end(), meta.begin(), meta.end());
    // The datagram carries its own two-byte length, outside the meta.
    expected.insert(expected.end(), {0x00, 0x04, 'p', 'i', 'n', 'g'});
    EXPECT_EQ(out, expected);
    // What the server reads back of it.
    auto parsed = parseMuxMeta({out.data() + 2, meta.size()});
    // Has to stop the test on failure, since the lines below dereference the result; the same goes
    // for the check on peer.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->session, 0);
    EXPECT_EQ(parsed->status, 0x01);
    EXPECT_TRUE(parsed->hasData());
    ASSERT_TRUE(parsed->peer);
    EXPECT_EQ(*parsed->peer, c.destination);
  }
  std::vector<unsigned char> keep;
  appendXudpKeep(keep, datagram);
  // A Keep frame repeats neither destination nor id, so its meta is just the four fixed bytes:
  // session 0, status 2, option 1.
  EXPECT_EQ(keep, (std::vector<unsigned char>{0, 4, 0, 0, 0x02, 0x01, 0, 4, 'p', 'i', 'n', 'g'}));
  std::vector<unsigned char> bad;
  // A name's length travels in one byte, so 255 characters is the most that can be encoded and 256
  // has to be refused rather than wrapped to 0.
  EXPECT_FALSE(appendXudpOpen(bad, {Network::udp, std::string(256, 'a'), 1}, kId, datagram));
}

// The inputs are bare meta, without the two-byte length that precedes it on the wire.
TEST(XudpFrame, MalformedMetaIsRefused) {
  // The first two cases are shorter than the four fixed bytes, and the last is one byte over the
  // 512 a meta may have.
  const std::vector<std::vector<unsigned char>> cases = {
      {},
      {0, 0, 2},
      {0, 0, 2, 1, 2, 0},                    // Keep with a cut address
      {0, 0, 2, 1, 9, 0, 53, 1, 1, 2, 3, 4}, // unknown network
      {0, 0, 2, 1, 2, 0, 53, 7, 1, 2, 3, 4}, // unknown address type
      {0, 0, 2, 1, 2, 0, 53, 1, 1, 2, 3},    // IPv4 cut
      {0, 0, 2, 1, 2, 0, 53, 2, 5, 'a'},     // name cut
      {0, 0, 2, 1, 2, 0, 53, 2, 0},          // empty name
      std::vector<unsigned char>(513, 0),
  };
  for (const auto& c : cases) EXPECT_FALSE(parseMuxMeta(c)) << c.size();
  // Four bytes with option 0 are a whole meta: no address and no data is valid and must not be
  // mistaken for a cut one.
  auto keepAlive = parseMuxMeta(std::vector<unsigned char>{0, 0, 4, 0});
  ASSERT_TRUE(keepAlive);
  EXPECT_FALSE(keepAlive->peer);
  EXPECT_FALSE(keepAlive->hasData());
}

// Frames as the server writes them.
std::vector<unsigned char> frame(std::vector<unsigned char> meta, std::vector<unsigned char> data, bool withData = true) {
  std::vector<unsigned char> f{static_cast<unsigned char>(meta.size() >> 8), static_cast<unsigned char>(meta.size())};
  f.insert(f.end(), meta.begin(), meta.end());
  // Without data the data length is left out as well, not written as zero. The caller has to keep
  // this in step with the option byte in the meta, because a reader that sees option 1 takes the
  // next two bytes as a length.
  if (withData) {
    f.push_back(static_cast<unsigned char>(data.size() >> 8));
    f.push_back(static_cast<unsigned char>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

// All frames go out in a single write, so the reader has to find each boundary from the lengths
// alone. Any frame skipped by the wrong number of bytes would spoil the ones after it.
TEST(XudpPacketStream, ReadsDatagramsAndSkipsWhatIsNotOne) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    auto pipe = makePipe();
    XudpPacketStream packets(pipe.near, {Network::udp, "127.0.0.1", 9}, kId);
    std::vector<unsigned char> all;
    auto add = [&](const std::vector<unsigned char>& f) { all.insert(all.end(), f.begin(), f.end()); };
    add(frame({0, 0, 4, 0}, {}, false));                                     // keep-alive, no data
    add(frame({0, 0, 2, 1, 2, 0, 9, 1, 127, 0, 0, 1}, {'o', 'n', 'e'}));     // Keep naming its source
    add(frame({0, 0, 4, 1}, {'x', 'x'}));                                    // keep-alive with data
    add(frame({0, 0, 2, 0}, {}, false));                                     // Keep without data
    add(frame({0, 0, 2, 1}, std::vector<unsigned char>(3000, 't')));         // longer than the buffer
    add(frame({0, 0, 2, 1}, {'t', 'w', 'o'}));
    add(frame({0, 0, 3, 0}, {}, false));                                     // End
    co_await writeAll(*pipe.far, asio::buffer(all));
    // Smaller than the 3000-byte datagram on purpose, yet ample for the other two.
    std::vector<unsigned char> buf(1000);
    // One call passes over the keep-alive and returns the first real datagram.
    auto r1 = co_await packets.readPacket(asio::buffer(buf));
    EXPECT_FALSE(r1.ec);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r1.bytes)), "one");
    auto r2 = co_await packets.readPacket(asio::buffer(buf));
    EXPECT_EQ(r2.bytes, 1000u) << "cut to the buffer, as a socket cuts";
    // Getting "two" here proves that the 2000 bytes that did not fit were consumed with their
    // frame; left in the stream, they would be parsed as the next frame's length.
    auto r3 = co_await packets.readPacket(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r3.bytes)), "two");
    // An End frame reads as a normal end of stream, although the pipe itself is still open.
    auto r4 = co_await packets.readPacket(asio::buffer(buf));
    EXPECT_EQ(r4.ec, asio::error::eof);
  }());
}

TEST(XudpPacketStream, BrokenFramesEndTheFlowWithAnError) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    // 0x0201 is 513. Nothing follows those two bytes and the far end stays open, so the reader
    // must refuse on the length alone instead of waiting for the meta to arrive.
    const std::vector<std::vector<unsigned char>> cases = {
        {0x02, 0x01},                                    // meta longer than 512
        frame({0, 0, 9, 0}, {}, false),                  // unknown status
        frame({0, 0, 2, 1, 2, 0, 9, 8}, {'a'}),          // bad address
    };
    for (const auto& c : cases) {
      auto pipe = makePipe();
      XudpPacketStream packets(pipe.near, {Network::udp, "127.0.0.1", 9}, kId);
      co_await writeAll(*pipe.far, asio::buffer(c));
      std::vector<unsigned char> buf(100);
      auto r = co_await packets.readPacket(asio::buffer(buf));
      EXPECT_EQ(r.ec, make_error_code(VisionErrc::badMuxFrame)) << r.ec.message();
    }
  }());
}

TEST(XudpPacketStream, WritesOneNewFrameThenKeepFramesAndDropsWhatDoesNotFit) {
  IoPool pool;
  pool.run([]() -> asio::awaitable<void> {
    auto pipe = makePipe();
    XudpPacketStream packets(pipe.near, {Network::udp, "127.0.0.1", 9}, kId);
    const std::vector<unsigned char> a{'a'}, b{'b', 'b'};
    // The largest datagram allowed and one byte more, to pin the limit from both sides.
    const std::vector<unsigned char> none, huge(kMaxXudpDatagram + 1, 'h'), largest(kMaxXudpDatagram, 'l');
    // Sent first to show that a dropped empty datagram does not use up the New frame: the expected
    // bytes open with a New frame that carries "a".
    co_await packets.writePacket(asio::buffer(none));
    co_await packets.writePacket(asio::buffer(a));
    // Dropped between two good datagrams. It must leave no partial frame behind, and the flow goes
    // on with a Keep frame for "bb".
    co_await packets.writePacket(asio::buffer(huge));
    co_await packets.writePacket(asio::buffer(b));
    co_await packets.writePacket(asio::buffer(largest));
    // Ends the read loop below, which would otherwise wait for more bytes after the last frame.
    pipe.near->close();
    std::vector<unsigned char> wire;
    std::vector<unsigned char> buf(65536);
    for (;;) {
      auto r = co_await pipe.far->readSome(asio::buffer(buf));
      // Bytes are kept before the error is looked at, so data delivered together with the end is
      // not lost.
      wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      if (r.ec) break;
    }
    std::vector<unsigned char> expected;
    EXPECT_TRUE(appendXudpOpen(expected, {Network::udp, "127.0.0.1", 9}, kId, a));
    appendXudpKeep(expected, b);
    appendXudpKeep(expected, largest);
    EXPECT_EQ(wire, expected);
  }());
}

// A constant id would pass the framing tests above, which supply their own.
TEST(XudpPacketStream, GlobalIdsDifferPerFlow) {
  auto first = newGlobalId();
  auto second = newGlobalId();
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace quillon::core::vision
