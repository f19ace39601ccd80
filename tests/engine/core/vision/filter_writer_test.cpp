// What Vision learns from the inner TLS, and what the sending half makes of it: which block
// ends padding, with which command, and when the direct switch is due.
#include <gtest/gtest.h>

#include "core/outbound/vision/padding_writer.h"
#include "core/outbound/vision/traffic_state.h"
#include "core/outbound/vision/unpadder.h"
#include "tls_bytes.h"

namespace quillon::core::vision {
namespace {

constexpr UserId kUser{0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38, 0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};

TEST(VisionFilter, ServerHelloDecidesWhetherDirectCopyIsPossible) {
  struct Case {
    const char* name;
    std::uint16_t cipher;
    bool tls13;
    bool enable;
  };
  const Case cases[] = {
      {"AES-128-GCM", 0x1301, true, true},
      {"AES-256-GCM", 0x1302, true, true},
      {"ChaCha20-Poly1305", 0x1303, true, true},
      {"AES-128-CCM", 0x1304, true, true},
      {"AES-128-CCM-8 never", 0x1305, true, false},
      {"unknown suite", 0xc02f, true, false},
      {"TLS 1.2", 0xc02f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState s;
    filterTls(s, test::serverHello(c.cipher, c.tls13));
    EXPECT_TRUE(s.isTls);
    EXPECT_TRUE(s.isTls12OrAbove);
    EXPECT_EQ(s.cipher, c.cipher);
    EXPECT_EQ(s.enableXtls, c.enable);
    EXPECT_EQ(s.packetsToFilter, 0) << "the ServerHello settles it either way";
  }
}

TEST(VisionFilter, ServerHelloSplitAcrossBuffers) {
  auto hello = test::serverHello(0x1302, true);
  // Cut before the supported_versions extension: the first part has the cipher, the second
  // part the version.
  for (std::size_t cut : {std::size_t(80), hello.size() - 6, hello.size() - 3}) {
    SCOPED_TRACE(cut);
    TrafficState s;
    filterTls(s, {hello.data(), cut});
    EXPECT_FALSE(s.enableXtls);
    EXPECT_EQ(s.packetsToFilter, 7);
    filterTls(s, {hello.data() + cut, hello.size() - cut});
    // A marker cut in two is seen in neither half (as the reference sees it).
    bool markerWhole = cut <= hello.size() - 6;
    EXPECT_EQ(s.enableXtls, markerWhole);
    EXPECT_EQ(s.packetsToFilter, 0);
  }
}

TEST(VisionFilter, OtherTrafficSpendsTheBudget) {
  TrafficState s;
  filterTls(s, test::clientHello());
  EXPECT_TRUE(s.isTls);
  EXPECT_FALSE(s.isTls12OrAbove);
  EXPECT_EQ(s.packetsToFilter, 7);
  for (int i = 0; i < 10; ++i) filterTls(s, std::vector<unsigned char>{'G', 'E', 'T', ' ', '/', ' '});
  EXPECT_EQ(s.packetsToFilter, 0);
  // Short buffers and look-alikes count without changing anything.
  TrafficState t;
  filterTls(t, std::vector<unsigned char>{0x16, 0x03, 0x03, 0x00, 0x10});
  filterTls(t, std::vector<unsigned char>{0x16, 0x02, 0x03, 0x00, 0x10, 0x01});
  EXPECT_FALSE(t.isTls);
  EXPECT_EQ(t.packetsToFilter, 6);
  // A ServerHello bound for a later buffer is not scanned for beyond its record.
  TrafficState u;
  auto tls12 = test::serverHello(0x1301, false);
  std::vector<unsigned char> marker{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  tls12.insert(tls12.end(), marker.begin(), marker.end());
  filterTls(u, tls12);
  EXPECT_FALSE(u.enableXtls);
  EXPECT_EQ(u.packetsToFilter, 0);
}

struct Block {
  Command command;
  std::size_t content;
  std::size_t padding;
  bool userId;
};

// Reads back the blocks (and what follows them unpadded) of everything a writer produced.
struct Parsed {
  std::vector<Block> blocks;
  std::vector<unsigned char> content;  // block contents and unpadded bytes, in order
};

Parsed parse(const std::vector<unsigned char>& bytes, bool expectUserId) {
  Parsed p;
  std::size_t at = 0;
  bool padding = true;
  while (at < bytes.size()) {
    if (!padding) {
      p.content.insert(p.content.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      break;
    }
    Block b{};
    if (expectUserId && p.blocks.empty()) {
      EXPECT_TRUE(std::equal(kUser.begin(), kUser.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)));
      b.userId = true;
      at += 16;
    }
    b.command = static_cast<Command>(bytes[at]);
    b.content = (std::size_t(bytes[at + 1]) << 8) | bytes[at + 2];
    b.padding = (std::size_t(bytes[at + 3]) << 8) | bytes[at + 4];
    at += 5;
    p.content.insert(p.content.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + b.content));
    at += b.content + b.padding;
    EXPECT_LE(b.content + b.padding + 5 + (b.userId ? 16 : 0), kMaxBlockSize);
    padding = b.command == Command::paddingContinue;
    p.blocks.push_back(b);
  }
  return p;
}

// Long padding with the default seed: 900..1399 minus the content.
bool longPadded(const Block& b) { return b.content + b.padding >= 900 && b.content + b.padding < 1400; }

std::vector<unsigned char> join(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(VisionWriter, PlainTrafficEndsPaddingWhenTheBudgetRunsOut) {
  TrafficState s;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  std::vector<Command> commands;
  std::vector<unsigned char> sent, seen;
  bool first = true;
  int writes = 0;
  while (w.padding()) {
    std::vector<unsigned char> data(10 + writes, static_cast<unsigned char>('a' + writes));
    sent.insert(sent.end(), data.begin(), data.end());
    auto out = w.pad(data);
    EXPECT_FALSE(out.goDirect);
    auto p = parse(out.bytes, first);
    first = false;
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_LT(p.blocks[0].padding, 256u) << "short padding for traffic that is not TLS";
    commands.push_back(p.blocks[0].command);
    seen.insert(seen.end(), p.content.begin(), p.content.end());
    ASSERT_LT(++writes, 20);
  }
  // Eight buffers of budget; padding ends with the one that leaves at most one.
  std::vector<Command> expected(6, Command::paddingContinue);
  expected.push_back(Command::paddingEnd);
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(seen, sent);
}

TEST(VisionWriter, ReadsSpendTheSharedBudgetToo) {
  TrafficState s;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  for (int i = 0; i < 6; ++i) filterTls(s, std::vector<unsigned char>(20, 'r'));  // what the reader saw
  auto out = w.pad(std::vector<unsigned char>(30, 'w'));
  auto p = parse(out.bytes, true);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].command, Command::paddingEnd);
  EXPECT_FALSE(w.padding());
}

TEST(VisionWriter, InnerTlsEndsPaddingOnItsFirstApplicationData) {
  struct Case {
    const char* name;
    std::uint16_t cipher;
    bool tls13;
    Command ending;
  };
  const Case cases[] = {
      {"TLS 1.3 goes direct", 0x1301, true, Command::paddingDirect},
      {"TLS 1.3 with CCM-8 stays inside", 0x1305, true, Command::paddingEnd},
      {"TLS 1.2 stays inside", 0xc02f, false, Command::paddingEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState s;
    PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
    auto hello = w.pad(test::clientHello());
    auto p1 = parse(hello.bytes, true);
    ASSERT_EQ(p1.blocks.size(), 1u);
    EXPECT_EQ(p1.blocks[0].command, Command::paddingContinue);
    EXPECT_TRUE(longPadded(p1.blocks[0]));
    filterTls(s, test::serverHello(c.cipher, c.tls13));  // the reader's share
    // The client's second flight: change cipher spec and Finished in one write.
    auto finished = w.pad(join({test::record(0x14, 1), test::record(0x17, 53)}));
    auto p2 = parse(finished.bytes, false);
    ASSERT_EQ(p2.blocks.size(), 1u);
    EXPECT_EQ(p2.blocks[0].command, Command::paddingContinue);
    EXPECT_FALSE(finished.goDirect);
    auto request = test::record(0x17, 300);
    auto data = w.pad(request);
    auto p3 = parse(data.bytes, false);
    ASSERT_EQ(p3.blocks.size(), 1u);
    EXPECT_EQ(p3.blocks[0].command, c.ending);
    EXPECT_TRUE(longPadded(p3.blocks[0]));
    EXPECT_EQ(p3.content, request);
    EXPECT_EQ(data.goDirect, c.ending == Command::paddingDirect);
    EXPECT_FALSE(w.padding());
  }
}

TEST(VisionWriter, ALargeApplicationDataWriteEndsWithItsLastBlock) {
  TrafficState s;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  (void)w.pad(test::clientHello());
  filterTls(s, test::serverHello(0x1303, true));
  auto write = join({test::record(0x17, 4995), test::record(0x17, 4995), test::record(0x17, 100)});
  auto out = w.pad(write);
  auto p = parse(out.bytes, false);
  ASSERT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(p.blocks[0].command, Command::paddingContinue);
  EXPECT_EQ(p.blocks[1].command, Command::paddingDirect);
  EXPECT_EQ(p.content, write);
  EXPECT_TRUE(out.goDirect);
}

TEST(VisionWriter, PartOfARecordIsNotApplicationData) {
  TrafficState s;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  (void)w.pad(test::clientHello());
  filterTls(s, test::serverHello(0x1301, true));
  auto record = test::record(0x17, 300);
  record.resize(200);  // the rest comes in the next write
  auto out = w.pad(record);
  auto p = parse(out.bytes, false);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].command, Command::paddingContinue);
  EXPECT_TRUE(w.padding());
}

TEST(VisionWriter, NotTlsAndOutOfBudgetSendsTheRestUnpadded) {
  TrafficState s;
  s.packetsToFilter = 2;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  std::vector<unsigned char> big(20000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31);
  auto out = w.pad(big);
  // Pieces of 4096: the first spends the last but one of the budget and ends padding; the
  // rest follows as it is.
  auto p = parse(out.bytes, true);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].command, Command::paddingEnd);
  EXPECT_EQ(p.blocks[0].content, 4096u);
  EXPECT_EQ(p.content, big);
}

TEST(VisionWriter, PaddingOnlyOpensWithTheUserIdOnce) {
  TrafficState s;
  PaddingWriter w(s, kUser, kDefaultTestseed, defaultRandom());
  EXPECT_FALSE(w.started());
  auto first = w.paddingOnly();
  EXPECT_TRUE(w.started());
  auto p = parse(first.bytes, true);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].content, 0u);
  EXPECT_TRUE(longPadded(p.blocks[0]));
  auto next = w.pad(std::vector<unsigned char>{1, 2, 3});
  auto q = parse(next.bytes, false);
  ASSERT_EQ(q.blocks.size(), 1u);
  EXPECT_EQ(q.content, (std::vector<unsigned char>{1, 2, 3}));
  // And an unpadder reads both as one direction.
  Unpadder u(kUser);
  std::vector<unsigned char> out;
  u.feed(first.bytes, out);
  u.feed(next.bytes, out);
  EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3}));
}

}  // namespace
}  // namespace quillon::core::vision
