// Padding blocks: their lengths under the padding parameters, their layout, and how inner
// bytes are cut to fit them; then the unpadder against blocks split at every byte.
#include <gtest/gtest.h>

#include <numeric>

#include "core/outbound/vision/padding_block.h"
#include "core/outbound/vision/record_cutter.h"
#include "core/outbound/vision/unpadder.h"
#include "tls_bytes.h"

namespace quillon::core::vision {
namespace {

constexpr UserId kUser{0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38, 0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};

TEST(VisionPadding, LengthFollowsTheSeedAndFitsTheBlock) {
  struct Case {
    const char* name;
    std::size_t content;
    bool longPadding;
    Testseed seed;
    std::uint32_t draw;           // what the random source returns
    std::uint32_t expectedBound;  // the bound it must be asked for
    std::size_t expected;
  };
  const Case cases[] = {
      {"padding only", 0, true, kDefaultTestseed, 0, 500, 900},
      {"short content, long padding", 100, true, kDefaultTestseed, 499, 500, 1299},
      {"just under seed[0]", 899, true, kDefaultTestseed, 7, 500, 8},
      {"at seed[0] long padding is short", 900, true, kDefaultTestseed, 255, 256, 255},
      {"short padding", 10, false, kDefaultTestseed, 100, 256, 100},
      {"capped by the block size", 8000, false, {900, 500, 900, 1000}, 999, 1000, 8192 - 21 - 8000},
      {"long padding capped", 8100, true, {9000, 500, 9000, 256}, 0, 500, 8192 - 21 - 8100},
      {"no room at all", 8171, false, kDefaultTestseed, 200, 256, 0},
      {"seed below content never negative", 50, true, {900, 0, 10, 256}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t asked = 12345;
    RandomBelow random = [&](std::uint32_t bound) {
      asked = bound;
      return c.draw;
    };
    EXPECT_EQ(paddingLength(c.content, c.longPadding, c.seed, random), c.expected);
    EXPECT_EQ(asked, c.expectedBound);
  }
}

TEST(VisionPadding, DefaultRandomStaysBelowItsBound) {
  auto random = defaultRandom();
  EXPECT_EQ(random(0), 0u);
  EXPECT_EQ(random(1), 0u);
  std::uint32_t highest = 0;
  for (int i = 0; i < 2000; ++i) {
    auto v = random(256);
    ASSERT_LT(v, 256u);
    highest = std::max(highest, v);
  }
  EXPECT_GT(highest, 200u) << "the draws do not spread over the range";
}

TEST(VisionPadding, BlockLayout) {
  std::vector<unsigned char> out;
  const unsigned char content[] = {'a', 'b', 'c'};
  appendBlock(out, &kUser, Command::paddingContinue, content, 4);
  appendBlock(out, nullptr, Command::paddingDirect, content, 0x0102);
  std::vector<unsigned char> expected(kUser.begin(), kUser.end());
  expected.insert(expected.end(), {0x00, 0x00, 0x03, 0x00, 0x04, 'a', 'b', 'c', 0, 0, 0, 0});
  expected.insert(expected.end(), {0x02, 0x00, 0x03, 0x01, 0x02, 'a', 'b', 'c'});
  expected.insert(expected.end(), 0x0102, 0);
  EXPECT_EQ(out, expected);
}

TEST(VisionPadding, InnerBytesAreCutToFitOneBlockEach) {
  auto join = [](std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"small stays whole", std::vector<unsigned char>(100, 1), {100}},
      {"just under the limit stays whole", std::vector<unsigned char>(8170, 1), {8170}},
      {"at the limit without records: 4096", std::vector<unsigned char>(8171, 1), {4096, 4075}},
      {"two records: at the second", join({test::record(0x17, 4995), test::record(0x17, 4995)}), {5000, 5000}},
      {"cut at the last record start that fits",
       join({test::record(0x17, 2995), test::record(0x17, 2995), test::record(0x17, 2995)}), {6000, 3000}},
      {"a record larger than a block: 4096",
       test::record(0x17, 16384 - 5), {4096, 4096, 4096, 4096}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = splitForBlocks(c.bytes);
    std::vector<std::size_t> sizes;
    std::vector<unsigned char> back;
    for (auto p : pieces) {
      sizes.push_back(p.size());
      EXPECT_LT(p.size(), kMaxBlockContent);
      back.insert(back.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(VisionPadding, WholeRecordsAndRecordBoundaries) {
  auto two = test::record(0x17, 10);
  auto second = test::record(0x17, 20);
  two.insert(two.end(), second.begin(), second.end());
  auto handshake = test::record(0x16, 10);
  auto cut = two;
  cut.pop_back();
  EXPECT_TRUE(wholeAppDataRecords(two));
  EXPECT_TRUE(wholeAppDataRecords(test::record(0x17, 0)));
  EXPECT_FALSE(wholeAppDataRecords(cut));
  EXPECT_FALSE(wholeAppDataRecords(handshake));
  EXPECT_FALSE(wholeAppDataRecords({}));
  EXPECT_FALSE(wholeAppDataRecords(std::vector<unsigned char>{0x17, 0x03, 0x03, 0x00}));

}

// Takes writes of `bytes` in pieces of `chunk` (as a TLS library flushes), as writeAll would
// call again with the rest; returns the sizes handed on for padding.
std::vector<std::size_t> takes(const std::vector<unsigned char>& bytes, std::size_t chunk, std::size_t limit, bool gather) {
  RecordCutter cutter;
  std::vector<std::size_t> ready;
  for (std::size_t written = 0; written < bytes.size();) {
    std::size_t end = std::min(bytes.size(), written + chunk);
    std::span<const unsigned char> rest(bytes.data() + written, end - written);
    while (!rest.empty()) {
      auto t = cutter.take(rest, limit, gather);
      EXPECT_GT(t.consumed, 0u);
      if (t.consumed == 0) return ready;
      if (!t.ready.empty()) ready.push_back(t.ready.size());
      rest = rest.subspan(t.consumed);
    }
    written = end;
  }
  auto held = cutter.release();
  if (!held.empty()) ready.push_back(held.size());
  return ready;
}

TEST(VisionRecordCutter, WritesAreTakenAtRecordBoundaries) {
  auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto big = test::record(0x17, 16384 + 22);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::size_t chunk, limit;
    bool gather;
    std::vector<std::size_t> ready;
  };
  const Case cases[] = {
      {"one record", test::record(0x17, 300), 100000, 32768, true, {305}},
      {"three records together", cat({test::record(0x17, 300), test::record(0x17, 100), test::record(0x17, 50)}), 100000, 32768,
       true, {465}},
      {"handshake then data", cat({test::record(0x14, 1), test::record(0x17, 53), test::record(0x17, 300)}), 100000, 32768, true,
       {369}},
      {"plain bytes whole", std::vector<unsigned char>(5000, 'p'), 100000, 32768, true, {5000}},
      {"plain bytes over the limit", std::vector<unsigned char>(5000, 'p'), 100000, 2000, true, {2000, 2000, 1000}},
      {"records up to the limit", cat({test::record(0x17, 9995), test::record(0x17, 9995), test::record(0x17, 9995)}), 100000,
       25000, true, {20000, 10000}},
      {"full records flushed 16384 at a time are gathered", cat({big, big, big}), 16384, 32768, true,
       {big.size(), big.size(), big.size()}},
      {"without gathering they go in pieces", cat({big, big}), 16384, 32768, false, {16384, 27, 16357, 54}},
      {"a record cut short at the end is released whole", cat({test::record(0x17, 300), std::vector<unsigned char>{0x17, 3, 3, 1, 0, 1}}),
       100000, 32768, true, {305, 6}},
      {"a length no record has is not held", std::vector<unsigned char>{0x17, 3, 3, 0xff, 0xff, 1, 2, 3}, 100000, 32768, true, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(takes(c.bytes, c.chunk, c.limit, c.gather), c.ready);
  }
}

// Blocks as a sender makes them: the user id first, some continue blocks, one that ends.
std::vector<unsigned char> paddedStream(Command ending, const std::vector<std::vector<unsigned char>>& contents,
                                        const std::vector<std::size_t>& paddings, std::vector<unsigned char> after) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    Command c = i + 1 == contents.size() ? ending : Command::paddingContinue;
    appendBlock(out, i == 0 ? &kUser : nullptr, c, contents[i], paddings[i]);
  }
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(VisionUnpadding, EverySplitOfTheStreamGivesTheSameBytes) {
  struct Case {
    const char* name;
    Command ending;
    std::vector<std::vector<unsigned char>> contents;
    std::vector<std::size_t> paddings;
    std::vector<unsigned char> after;
  };
  const Case cases[] = {
      {"end after one block", Command::paddingEnd, {bytesOf("hello")}, {3}, bytesOf("tail")},
      {"direct after three", Command::paddingDirect, {bytesOf("ab"), {}, bytesOf("cdef")}, {0, 7, 1}, bytesOf("raw")},
      {"padding only, then content", Command::paddingEnd, {{}, bytesOf("xyz")}, {1300, 0}, {}},
      {"long padding across the whole block limit", Command::paddingEnd, {bytesOf("q"), std::vector<unsigned char>(8000, 9)},
       {8170, 100}, bytesOf("z")},
      {"empty blocks back to back", Command::paddingDirect, {{}, {}, {}, bytesOf("!")}, {0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = paddedStream(c.ending, c.contents, c.paddings, c.after);
    std::vector<unsigned char> expected;
    for (const auto& v : c.contents) expected.insert(expected.end(), v.begin(), v.end());
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    const std::size_t blocksEnd = stream.size() - c.after.size();
    // Two reads split at every position (so every header is split at every byte once).
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      Unpadder u(kUser);
      std::vector<unsigned char> out;
      u.feed({stream.data(), split}, out);
      EXPECT_EQ(u.over(), split >= blocksEnd) << "split " << split;
      u.feed({stream.data() + split, stream.size() - split}, out);
      ASSERT_EQ(out, expected) << "split " << split;
      EXPECT_TRUE(u.over());
      EXPECT_EQ(u.endCommand(), c.ending);
      EXPECT_FALSE(u.midBlock());
    }
    // One byte at a time.
    Unpadder u(kUser);
    std::vector<unsigned char> out;
    for (auto b : stream) u.feed({&b, 1}, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(VisionUnpadding, AnEndInsideABlockIsTold) {
  auto stream = paddedStream(Command::paddingEnd, {bytesOf("abc"), bytesOf("de")}, {2, 2}, {});
  // Where a cut leaves the reader: between blocks is clean, anywhere else is not.
  const std::size_t firstBlockEnd = 16 + 5 + 3 + 2;
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    Unpadder u(kUser);
    std::vector<unsigned char> out;
    u.feed({stream.data(), cut}, out);
    bool boundary = cut == 0 || cut == firstBlockEnd;
    EXPECT_EQ(u.midBlock(), !boundary) << "cut " << cut;
    EXPECT_FALSE(u.over());
  }
}

TEST(VisionUnpadding, AStreamThatDoesNotOpenWithTheUserIdPassesThrough) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> almost(kUser.begin(), kUser.end());
  almost[15] ^= 1;
  almost.insert(almost.end(), {0, 0, 1, 0, 0, 'x'});
  const Case cases[] = {
      {"plain text", bytesOf("HTTP/1.1 200 OK\r\n\r\n")},
      {"user id wrong in its last byte", almost},
      {"one byte", {0x27 ^ 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      Unpadder u(kUser);
      std::vector<unsigned char> out;
      u.feed({c.bytes.data(), split}, out);
      u.feed({c.bytes.data() + split, c.bytes.size() - split}, out);
      EXPECT_EQ(out, c.bytes) << "split " << split;
      EXPECT_TRUE(u.over());
      EXPECT_EQ(u.endCommand(), Command::paddingEnd);
    }
  }
}

TEST(VisionUnpadding, UnknownCommandsEndPadding) {
  std::vector<unsigned char> stream(kUser.begin(), kUser.end());
  stream.insert(stream.end(), {0x07, 0x00, 0x01, 0x00, 0x00, 'k', 'r'});
  Unpadder u(kUser);
  std::vector<unsigned char> out;
  u.feed(stream, out);
  EXPECT_EQ(out, bytesOf("kr"));
  EXPECT_TRUE(u.over());
  EXPECT_EQ(u.endCommand(), Command::paddingEnd);
}

}  // namespace
}  // namespace quillon::core::vision
