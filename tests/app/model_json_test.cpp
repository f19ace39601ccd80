/*
 * Fixes the stored JSON form of nodes, usage counters and subscriptions, and the time texts inside
 * it. Most tests write a value, compare the exact text, then read it back and compare the value,
 * so member order and precision count as part of the format. Others feed in malformed input to
 * separate what is tolerated from what raises TypeError. The last ones check the limit, expiry and
 * staleness rules of Usage.
 */
#include <gtest/gtest.h>

#include "app/model/date_time.h"
#include "app/model/subscription.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

// The result is dereferenced unchecked, so the text must be one that parseIso8601 can read.
DateTime at(const char* iso) { return *parseIso8601(q(iso)); }

TEST(NodeJson, MembersInOrderAndOutboundOnlyWhenStored) {
  EXPECT_EQ(Node(QStringLiteral("vless://u"), QStringLiteral("N")).toJson().dump(), R"({"uri":"vless://u","name":"N"})");
  // "b" before "a" shows that the outbound keeps its own member order and is not sorted.
  Node stored(QStringLiteral("vless://u"), QStringLiteral("N"), Json::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(stored.toJson().dump(), R"({"uri":"vless://u","name":"N","outbound":{"b":1,"a":2}})");
  EXPECT_EQ(Node::fromJson(stored.toJson()), stored);
  // A null outbound reads as none, whereas a list in its place is a TypeError in the next test.
  EXPECT_FALSE(Node::fromJson(Json::parse(R"({"uri":"u","name":"n","outbound":null})")).storedOutbound());
}

TEST(NodeJson, WrongTypesFail) {
  for (const char* text : {R"({"uri":1,"name":"n"})", R"({"uri":"u"})", R"({"uri":"u","name":"n","outbound":[]})", "[]"})
    EXPECT_THROW(Node::fromJson(Json::parse(text)), TypeError) << text;
}

TEST(UsageJson, AllSixMembersAlwaysWrittenInOrder) {
  EXPECT_EQ(Usage{}.toJson().dump(),
            R"({"upload":null,"download":null,"total":null,"expires":null,"updated":null,"resets":null})");
  // The two times cover both precisions: three fraction digits for whole milliseconds, six once
  // there are microseconds.
  Usage u{1, 2, 3, at("2025-03-01T10:00:00Z"), at("2025-03-01T10:00:00.000123Z"), std::nullopt};
  EXPECT_EQ(u.toJson().dump(), R"({"upload":1,"download":2,"total":3,"expires":"2025-03-01T10:00:00.000Z",)"
                               R"("updated":"2025-03-01T10:00:00.000123Z","resets":null})");
  EXPECT_EQ(Usage::fromJson(u.toJson()), u);
}

TEST(UsageJson, NumbersTruncatedAndUnreadableTimesGiveNone) {
  // Fractions are cut toward zero (1.9 gives 1, -2.5 gives -2) and 1e300 is clamped to the largest
  // int64. An unreadable time, such as 30 February, becomes none, while a number given as text
  // throws.
  Usage u = Usage::fromJson(Json::parse(
      R"({"upload":1.9,"download":-2.5,"total":1e300,"expires":"","updated":"yesterday","resets":"2025-02-30T00:00:00Z"})"));
  EXPECT_EQ(u.upload, 1);
  EXPECT_EQ(u.download, -2);
  EXPECT_EQ(u.total, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(u.expires || u.updated || u.resets);
  EXPECT_THROW(Usage::fromJson(Json::parse(R"({"upload":"1"})")), TypeError);
}

struct IsoCase {
  const char* text;
  const char* utc;  // nullptr: unreadable
};

// Lets GoogleTest name the parameter by its text in place of its raw bytes.
void PrintTo(const IsoCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Iso8601 : public ::testing::TestWithParam<IsoCase> {};

TEST_P(Iso8601, ReadsToTheInstantAndWritesItBack) {
  auto t = parseIso8601(q(GetParam().text));
  if (!GetParam().utc) {
    EXPECT_FALSE(t.has_value());
    return;
  }
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(toIso8601(*t), q(GetParam().utc));
  // Reading the written form again must give the same instant, so writing loses nothing that was
  // parsed.
  EXPECT_EQ(parseIso8601(toIso8601(*t)), t);
}

// Offsets are removed to reach UTC: 10:00 at +03:00 is 07:00, 10:00 at -01:30 is 11:30. A seventh
// fraction digit is cut, not rounded. The 1969 row lies before the epoch and must keep its
// microseconds.
INSTANTIATE_TEST_SUITE_P(Texts, Iso8601,
                         ::testing::Values(IsoCase{"2025-03-01T10:00:00Z", "2025-03-01T10:00:00.000Z"},
                                           IsoCase{"2025-03-01T10:00:00.5+03:00", "2025-03-01T07:00:00.500Z"},
                                           IsoCase{"20250301T100000-0130", "2025-03-01T11:30:00.000Z"},
                                           IsoCase{"2024-02-29 23:59:59.1234567z", "2024-02-29T23:59:59.123456Z"},
                                           IsoCase{"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
                                           IsoCase{"2025-13-01T00:00:00Z", nullptr}, IsoCase{"2025-03-01T24:00:00Z", nullptr},
                                           IsoCase{"", nullptr}, IsoCase{"10:00", nullptr}));

TEST(SubscriptionJson, MembersInOrderCapabilitiesOnlyWhenNotEmpty) {
  Subscription s;
  s.id = QStringLiteral("quillon");
  s.name = QStringLiteral("Quillon");
  s.quillon = true;
  s.nodes = {Node(QStringLiteral("vless://u"), QStringLiteral("N"))};
  EXPECT_EQ(s.toJson().dump(),
            R"({"id":"quillon","name":"Quillon","url":null,"quillon":true,"nodes":[{"uri":"vless://u","name":"N"}],)"
            R"("usage":{"upload":null,"download":null,"total":null,"expires":null,"updated":null,"resets":null},)"
            R"("accessState":null})");
  // Capabilities come last and appear only once they hold something; the text above has no such
  // member at all.
  s.capabilities = Json::parse(R"({"wireguard_available":true})");
  s.accessState = QStringLiteral("active");
  s.url = QStringLiteral("https://x");
  EXPECT_EQ(Subscription::fromJson(s.toJson()), s);
  EXPECT_TRUE(s.toJson().dump().ends_with(R"("accessState":"active","capabilities":{"wireguard_available":true}})"));
}

TEST(SubscriptionJson, LenientWhereTheFormAllowsIt) {
  // Null stands for the default in "quillon" and "usage", and capabilities that are not an object
  // become an empty one. The members of the next test get no such leniency.
  Subscription s = Subscription::fromJson(
      Json::parse(R"({"id":"i","name":"n","url":null,"quillon":null,"nodes":[],"usage":null,"capabilities":[1]})"));
  EXPECT_FALSE(s.quillon);
  EXPECT_EQ(s.usage, Usage{});
  EXPECT_TRUE(s.capabilities.is_object() && s.capabilities.empty());
}

TEST(SubscriptionJson, WrongTypesFail) {
  for (const char* text : {R"({"id":"i","name":"n","nodes":{}})", R"({"id":"i","name":"n","nodes":[1]})",
                           R"({"id":"i","name":"n","url":5,"nodes":[]})", R"({"id":1,"name":"n","nodes":[]})"})
    EXPECT_THROW(Subscription::fromJson(Json::parse(text)), TypeError) << text;
}

// Counters as the server may report them, with none for a missing one.
struct ExhaustedCase {
  std::optional<int64_t> upload, download, total;
  bool exhausted;
};

void PrintTo(const ExhaustedCase& c, std::ostream* os) {
  auto show = [os](const std::optional<int64_t>& v) { *os << (v ? std::to_string(*v) : std::string("none")) << ' '; };
  show(c.upload);
  show(c.download);
  show(c.total);
}

class UsageExhausted : public ::testing::TestWithParam<ExhaustedCase> {};

TEST_P(UsageExhausted, AgainstTheLimit) {
  Usage u;
  u.upload = GetParam().upload;
  u.download = GetParam().download;
  u.total = GetParam().total;
  EXPECT_EQ(u.exhausted(), GetParam().exhausted);
}

// Used up means upload plus download reaching the total: 5 + 5 against 10 is, 5 + 4 is not. A
// missing counter adds nothing, and a total of 0 or none means no limit. In the last row the plain
// sum would overflow int64, yet the answer must be true.
INSTANTIATE_TEST_SUITE_P(Counters, UsageExhausted,
                         ::testing::Values(ExhaustedCase{5, 5, 10, true}, ExhaustedCase{5, 4, 10, false},
                                           ExhaustedCase{std::nullopt, 10, 10, true}, ExhaustedCase{10, 10, 0, false},
                                           ExhaustedCase{std::nullopt, std::nullopt, 1, false},
                                           ExhaustedCase{10, 10, std::nullopt, false},
                                           ExhaustedCase{INT64_MAX, INT64_MAX, INT64_MAX, true}));

// The two limits treat equality differently: access has expired at the very instant of expires,
// but data exactly 24 hours old is not yet stale. One microsecond decides either case. Without
// dates, usage is not expired but is stale.
TEST(Usage, ExpiryAndStaleness) {
  const DateTime now = at("2025-03-02T10:00:00Z");
  Usage u;
  EXPECT_FALSE(u.expiredAt(now));
  EXPECT_TRUE(u.staleAt(now));
  u.expires = now;
  EXPECT_TRUE(u.expiredAt(now));
  u.expires = at("2025-03-02T10:00:00.000001Z");
  EXPECT_FALSE(u.expiredAt(now));
  u.updated = at("2025-03-01T10:00:00Z");  // exactly 24 hours
  EXPECT_FALSE(u.staleAt(now));
  u.updated = at("2025-03-01T09:59:59.999999Z");
  EXPECT_TRUE(u.staleAt(now));
}

}  // namespace
}  // namespace quillon
