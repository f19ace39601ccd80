// What a REALITY client reads from its settings and from the pages it crawls.
#include <gtest/gtest.h>

#include <set>

#include "core/security/reality/short_id.h"
#include "core/security/reality/spider_params.h"
#include "core/security/reality/spider_paths.h"

namespace quillon::core::reality {
namespace {

// Each pair of digits fills one byte from the left and the rest stays zero, so "aa1234" gives aa
// 12 34 and five zero bytes. Empty text is accepted too, as eight zero bytes.
TEST(RealityShortId, IsHexZeroPaddedToEightBytes) {
  struct Case {
    std::string text;
    ShortId expected;
  };
  const Case good[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"aa", {0xaa, 0, 0, 0, 0, 0, 0, 0}},
      {"aa1234", {0xaa, 0x12, 0x34, 0, 0, 0, 0, 0}},
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"00000000000000ff", {0, 0, 0, 0, 0, 0, 0, 0xff}},
  };
  for (const auto& c : good) {
    auto r = parseShortId(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // "a", "abc" and the 17-digit text have an odd length, and the 18-digit one is even but would
  // need nine bytes. The last four have an acceptable length, so only a check of every character
  // can refuse them.
  for (const char* bad : {"a", "abc", "0123456789abcdef00", "0123456789abcdef0", "zz", "0x12", "12 4", "-1"}) {
    auto r = parseShortId(bad);
    ASSERT_FALSE(r) << bad;
    // The short id authenticates the client: it is never repeated in a message.
    EXPECT_EQ(r.error().text(), "realitySettings shortId must be an even number of hex digits, at most 16");
  }
}

TEST(RealitySpiderX, PathAndCrawlerParameters) {
  struct Case {
    std::string spiderX;
    std::string path;
    IntRange p, c, t, i, r;
  };
  // The five crawler parameters are cut out of the query and whatever else it holds keeps its
  // order: "/a?x=1&r=50&y=2" leaves "/a?x=1&y=2" and a range of 50 to 50. The question mark goes
  // too when nothing is left behind it. "-5" splits at its dash into an empty half, which counts
  // as 0, and 5.
  const Case cases[] = {
      {"", "/", {}, {}, {}, {}, {}},
      {"/", "/", {}, {}, {}, {}, {}},
      {"/blog/", "/blog/", {}, {}, {}, {}, {}},
      {"/?p=100-500&c=1-3&t=2-5&i=200-1000&r=1000-3000", "/", {100, 500}, {1, 3}, {2, 5}, {200, 1000}, {1000, 3000}},
      {"/a?x=1&r=50&y=2", "/a?x=1&y=2", {}, {}, {}, {}, {50, 50}},
      {"/a?p=7", "/a", {7, 7}, {}, {}, {}, {}},
      // Not a number counts as 0; a third part is ignored; the first of repeated values counts.
      {"/?p=abc&c=1-2-3&t=4&t=9", "/", {0, 0}, {1, 2}, {4, 4}, {}, {}},
      {"/?i=-5", "/", {}, {}, {}, {0, 5}, {}},
      {"/?r=", "/", {}, {}, {}, {}, {}},
      {"/x#frag", "/x", {}, {}, {}, {}, {}},
      {"/?keep&p=1", "/?keep", {1, 1}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseSpiderX(c.spiderX);
    ASSERT_TRUE(r) << c.spiderX;
    EXPECT_EQ(r->path, c.path) << c.spiderX;
    EXPECT_EQ(r->padding, c.p) << c.spiderX;
    EXPECT_EQ(r->concurrency, c.c) << c.spiderX;
    EXPECT_EQ(r->times, c.t) << c.spiderX;
    EXPECT_EQ(r->interval, c.i) << c.spiderX;
    EXPECT_EQ(r->returnDelay, c.r) << c.spiderX;
  }
  // Only empty text falls back to "/". Other text without a leading slash is an error, even when a
  // slash follows later, as in the full URL.
  for (const char* bad : {"blog", "?p=1", "https://a.example/"}) {
    auto r = parseSpiderX(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "realitySettings spiderX must start with \"/\"");
  }
}

TEST(RealitySpiderX, PicksStayInTheirRangeAndUnderTheCap) {
  struct Case {
    IntRange range;
    std::int64_t cap, low, high;  // every pick in [low, high]
  };
  // The upper end is exclusive, so 1-3 gives 1 or 2, and reversed ends are swapped. Equal ends
  // give that one value, negative ranges give 0, and a range wholly above the cap gives the cap.
  const Case cases[] = {
      {{5, 5}, 100, 5, 5},       {{1, 3}, 100, 1, 2},   {{3, 1}, 100, 1, 2},
      {{0, 0}, 100, 0, 0},       {{-10, -5}, 100, 0, 0}, {{50, 1000000}, 100, 50, 100},
      {{200, 300}, 100, 100, 100},
  };
  for (const auto& c : cases) {
    std::set<std::int64_t> seen;
    for (int n = 0; n < 400; ++n) {
      auto v = pickIn(c.range, c.cap);
      EXPECT_GE(v, c.low);
      EXPECT_LE(v, c.high);
      seen.insert(v);
    }
    // Where two or more values are possible, 400 picks must not all agree. For 50-1000000 this
    // holds reliably only if the cap narrows the range before the draw; clamping afterwards would
    // give 100 nearly each time.
    if (c.high - c.low >= 1) {
      EXPECT_GT(seen.size(), 1u) << c.range.from << "-" << c.range.to;
    }
  }
}

TEST(RealitySpiderPaths, LinksOfThePageThatStayOnTheSite) {
  const std::string page =
      R"(<a href="/about">A</a> <a href="https://site.test/docs/intro">B</a> <a href="/logo.png">C</a>)"
      R"(<a href="https://other.test/x">D</a> <a href="#top">E</a> <a href="mailto:x@site.test">F</a>)"
      R"(<a href="http">G</a> <a href='/single'>H</a> <link href="/style.css"> <a href="/">I</a> <a href="/open)";
  // The absolute link on the same host is cut down to its path, and the results keep the order of
  // the page. The bare "http", the single-quoted link and the one whose quote never closes yield
  // nothing.
  auto paths = sitePathsIn(page, "site.test");
  EXPECT_EQ(paths, (std::vector<std::string>{"/about", "/docs/intro", "/"}));
  EXPECT_TRUE(sitePathsIn("", "site.test").empty());
  // The text ends right at the opening quote, so the scan has to cope with no characters after it.
  EXPECT_TRUE(sitePathsIn("href=\"", "site.test").empty());
}

TEST(RealitySpiderPaths, KnownPathsAreSeededGrowAndStayBounded) {
  // Known paths are kept per server name and outlast each call. The first loop relies on nothing
  // else having added paths under this name.
  const std::string name = "paths.test";
  for (int n = 0; n < 20; ++n) EXPECT_EQ(randomKnownPath(name, "/seed"), "/seed");
  addKnownPaths(name, "/seed", {"/a", "/b"});
  std::set<std::string> seen;
  for (int n = 0; n < 300; ++n) seen.insert(randomKnownPath(name, "/seed"));
  EXPECT_EQ(seen, (std::set<std::string>{"/seed", "/a", "/b"}));
  // Another server's paths are its own.
  EXPECT_EQ(randomKnownPath("other.test", "/x"), "/x");

  std::vector<std::string> many;
  for (int n = 0; n < 5000; ++n) many.push_back("/p" + std::to_string(n));
  addKnownPaths(name, "/seed", many);
  seen.clear();
  for (int n = 0; n < 20000; ++n) seen.insert(randomKnownPath(name, "/seed"));
  // 5003 distinct paths have been offered by now, counting /seed, /a and /b, so this bound tests
  // something only while kMaxKnownPaths is smaller than that. The lower bound below shows that a
  // large batch is not simply turned away.
  EXPECT_LE(seen.size(), kMaxKnownPaths);
  EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace quillon::core::reality
