#include "channel/request.h"

#include <gtest/gtest.h>

#include "nested_json.h"

using quillon::channel::decodeRequest;
using quillon::channel::Request;

TEST(DecodeRequest, ReadsEveryMember) {
  auto r = decodeRequest(
      R"({"slot":"s","version":"v","owner":"o","clear":true,"configuration":"[Interface]","host":"h",)"
      R"("port":443,"id":-9,"method":"m","outbound":{"a":1},"killSwitch":true,"path":"/p",)"
      R"("httpMethod":"POST","body":"{}","token":"t"})");
  ASSERT_TRUE(r);
  Request want{"s", "v", "o", true, "[Interface]", "h", 443, -9, "m", R"({"a":1})", true, "/p", "POST", "{}", "t"};
  EXPECT_EQ(*r, want);
}

TEST(DecodeRequest, MissingNullAndUnknownMembersKeepZeroValues) {
  auto r = decodeRequest(R"({"id":null,"method":null,"killSwitch":null,"outbound":null,"extra":[1,{"x":2}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Request{});
}

TEST(DecodeRequest, KeepsOutboundBytesExactly) {
  struct Case {
    const char* line;
    const char* outbound;
  } cases[] = {
      {R"({"outbound": { "b" : [1, 2.50, "}"] ,"a":"\u00e9\"x"} ,"id":1})", R"({ "b" : [1, 2.50, "}"] ,"a":"\u00e9\"x"})"},
      {R"({"outbound":"text","id":1})", R"("text")"},
      {R"({"outbound":-1.5e3})", "-1.5e3"},
      {R"({"outbound":[]})", "[]"},
      // The last of duplicate members counts, as for every other member.
      {R"({"outbound":{"first":1},"outbound":{"second":2}})", R"({"second":2})"},
      // A key written with escapes is still the same member.
      {R"({"out\u0062ound":{"k":true}})", R"({"k":true})"},
      {R"({"x":"\"outbound\":1","outbound":true})", "true"},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->Outbound, c.outbound) << c.line;
  }
}

TEST(DecodeRequest, UndecodableLines) {
  const char* lines[] = {
      "",
      "   ",
      "[1]",
      "\"status\"",
      "null",
      "{",
      R"({"id":"7","method":"status"})",
      R"({"id":1.5})",
      R"({"id":1e3})",
      R"({"id":9223372036854775808})",
      R"({"id":-9223372036854775809})",
      R"({"port":true})",
      R"({"method":1})",
      R"({"killSwitch":"true"})",
      R"({"clear":0})",
      R"({"body":{}})",
      R"({"id":1} {"id":2})",
      "{\"method\":\"\xff\"}",  // not UTF-8
  };
  for (const char* line : lines) EXPECT_FALSE(decodeRequest(line)) << line;
}

TEST(DecodeRequest, IntegerLimits) {
  auto high = decodeRequest(R"({"id":9223372036854775807,"port":-9223372036854775808})");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->ID, INT64_MAX);
  EXPECT_EQ(high->Port, INT64_MIN);
}

// An outbound nested deeper than the core can walk is refused while the line is decoded; the
// line itself still decodes, so "connect" can answer with the outbound's failure.
TEST(DecodeRequest, RefusesOutboundsNestedTooDeeply) {
  using quillon::testing::nestedJson;
  const int limit = quillon::channel::kOutboundDepthLimit;
  struct Case {
    std::string outbound;
    bool refused;
  } cases[] = {
      // The outbound object itself is the first level.
      {"{\"streamSettings\":" + nestedJson(limit, "{\"a\":", "}") + "}", true},
      {"{\"streamSettings\":" + nestedJson(limit - 1, "{\"a\":", "}") + "}", false},
      {nestedJson(limit, "[", "]"), false},
      {nestedJson(limit + 1, "[", "]"), true},
      {"{\"settings\":{\"unknown\":" + nestedJson(50000, "[", "]") + "}}", true},
      {"{\"streamSettings\":" + nestedJson(50000, "{\"x\":", "}") + "}", true},
      // Brackets inside texts are not nesting.
      {"{\"a\":\"" + std::string(100000, '[') + "\"}", false},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(R"({"id":3,"method":"connect","outbound":)" + c.outbound + "}");
    ASSERT_TRUE(r) << c.outbound.substr(0, 80);
    EXPECT_EQ(r->ID, 3);
    if (c.refused) {
      EXPECT_EQ(r->OutboundError, "outbound nested too deeply") << c.outbound.substr(0, 80);
      EXPECT_EQ(r->Outbound, "");
    } else {
      EXPECT_EQ(r->OutboundError, "") << c.outbound.substr(0, 80);
      EXPECT_EQ(r->Outbound, c.outbound);
    }
  }
}

// Deep nesting outside "outbound" is an unknown member like any other: ignored, no crash.
TEST(DecodeRequest, DeepUnknownMembersAreIgnored) {
  std::string deep(1000000, '[');
  deep += std::string(1000000, ']');
  auto r = decodeRequest(R"({"id":4,"method":"status","extra":)" + deep + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "status");
  EXPECT_EQ(r->OutboundError, "");
}
