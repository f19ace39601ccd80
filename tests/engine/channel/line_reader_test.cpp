/*
 * Checks how LineReader cuts a byte stream into lines: chunk borders, line endings, the length
 * limit and buffer growth. readAll feeds scripted chunks through a ScriptedSource and awaits
 * next() until it yields nothing. It then asks overLong() whether the limit, rather than the end
 * of input, stopped the reading. The source's largestRead lets the tests judge the buffer from
 * outside.
 */
#include "channel/line_reader.h"

#include <gtest/gtest.h>

#include "scripted_source.h"
#include "support/run_coro.h"

namespace asio = boost::asio;
using quillon::channel::LineReader;
using quillon::testing::ScriptedSource;

namespace {

struct ReadAll {
  std::vector<std::string> lines;
  bool overLong = false;
};

ReadAll readAll(std::deque<std::string> chunks, std::size_t* largestRead = nullptr) {
  // Lives outside the coroutine, so largestRead can still be read once runCoro has returned.
  ScriptedSource source(std::move(chunks));
  auto result = quillon::testing::runCoro<ReadAll>([&](asio::io_context&) -> asio::awaitable<ReadAll> {
    LineReader reader(source);
    ReadAll all;
    while (auto line = co_await reader.next()) all.lines.push_back(*line);
    all.overLong = reader.overLong();
    co_return all;
  });
  if (largestRead) *largestRead = source.largestRead;
  return result;
}

}  // namespace

TEST(LineReader, SplitsLinesAcrossChunks) {
  struct Case {
    std::deque<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b", "\nc", "\n"}, {"ab", "c"}},
      {{"a\r\n", "b\r", "\n"}, {"a", "b"}},      // one CR before LF is dropped
      {{"a\r\r\n"}, {"a\r"}},                    // only one
      {{"a\rb\n"}, {"a\rb"}},                    // a CR elsewhere stays
      {{"\n\n"}, {"", ""}},                      // empty lines are lines
      {{"last without newline"}, {"last without newline"}},
      {{"x\nlast\r"}, {"x", "last"}},
      {{}, {}},
  };
  // A final line needs no line feed and still loses one trailing CR, as "last\r" shows; no input
  // at all gives no lines.
  for (const auto& c : cases) EXPECT_EQ(readAll(c.chunks).lines, c.lines);
}

TEST(LineReader, LongestLineThatFitsIsServedAndOneByteMoreEndsReading) {
  const std::size_t fits = LineReader::kMaxBuffer - 1;  // plus its line feed fills the buffer
  std::size_t largest = 0;
  auto ok = readAll({"first\n", std::string(fits, 'x') + "\n", "after\n"}, &largest);
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[1].size(), fits);
  // Reading on after the longest line shows that a completely filled buffer is emptied and used
  // again.
  EXPECT_EQ(ok.lines[2], "after");
  EXPECT_FALSE(ok.overLong);
  EXPECT_LE(largest, LineReader::kMaxBuffer);

  auto tooLong = readAll({"first\n", std::string(fits + 1, 'x') + "\n", "after\n"});
  // Passing the limit stops the reader for good: "first" was already handed out, but "after" never
  // arrives.
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"first"});
  EXPECT_TRUE(tooLong.overLong);

  // With its carriage return the longest line no longer fits.
  auto withCR = readAll({std::string(fits, 'x') + "\r\n"});
  // The CR counts towards the limit even though it would be cut from the line: fits + 2 bytes is
  // one more than kMaxBuffer.
  EXPECT_TRUE(withCR.lines.empty());
  EXPECT_TRUE(withCR.overLong);
}

TEST(LineReader, BufferStartsSmallAndGrowsOnlyForLongLines) {
  std::size_t largest = 0;
  readAll({std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n"}, &largest);
  // Both lines with their line feeds come to 202 bytes, so no growth is needed.
  EXPECT_LE(largest, LineReader::kInitialBuffer);

  readAll({std::string(10000, 'a') + "\n"}, &largest);
  EXPECT_GT(largest, LineReader::kInitialBuffer);
  // The upper bound checks that the buffer grows roughly to what the 10001 bytes need, not far
  // beyond.
  EXPECT_LE(largest, 4 * LineReader::kInitialBuffer);
}
