/*
 * Checks how `controlAnswers` turns the bytes of a DNS response into usable addresses and a TTL.
 * Each table case starts from a matching response, changes one aspect, encodes it with `wire()`
 * and passes it in along with the one query they all share. The outcome is either a uniform error
 * or a list of addresses, which may be empty without being an error. A second test covers messages
 * that cannot be decoded at all.
 */
#include <gtest/gtest.h>

#include "control/control_answers.h"
#include "control/dns_message.h"
#include "dns_fixture.h"

namespace quillon::control {
namespace {

using namespace testing;
using std::chrono::seconds;

constexpr char kHost[] = "api.quillon.test";
constexpr std::uint16_t kId = 0x1234;

// Gives the 16 address bytes in network order, as an AAAA record carries them. Text that is not an
// IPv6 address makes Boost throw, which fails the test.
std::vector<std::uint8_t> aaaaData(std::string text) {
  auto b = boost::asio::ip::make_address_v6(text).to_bytes();
  return {b.begin(), b.end()};
}

// `addresses` and `ttl` are compared only when `valid` is true; the rejected cases fill them with
// placeholders.
struct Case {
  const char* what;
  AnswerSpec answer;
  bool valid;
  std::vector<std::string> addresses;
  seconds ttl;
};

// ID and question match the query built in the tests, so whatever a case alters afterwards is the
// sole reason for its rejection.
AnswerSpec good(std::vector<RecordSpec> records) {
  AnswerSpec s;
  s.id = kId;
  s.questions = {{kHost, kTypeA}};
  s.records = std::move(records);
  return s;
}

TEST(ControlAnswers, Table) {
  auto query = encodeDnsQuery(kId, kHost, kTypeA);
  ASSERT_TRUE(query);
  auto wrongId = good({a(kHost, {203, 0, 113, 10})});
  wrongId.id = kId + 1;
  auto notResponse = good({a(kHost, {203, 0, 113, 10})});
  // The top bit, 0x8000, marks a response. It is clear here, so the message reads as a query.
  notResponse.flags = 0x0100;
  auto servfail = good({a(kHost, {203, 0, 113, 10})});
  // The low four bits hold the response code: 2 here is a server failure, and the 3 in 0x8183
  // below means no such name. The first is rejected even though it carries a good address.
  servfail.flags = 0x8182;
  auto nxdomain = good({});
  nxdomain.flags = 0x8183;
  auto otherName = good({a(kHost, {203, 0, 113, 10})});
  // Differs in the last letter only, so the length alone cannot give it away.
  otherName.questions = {{"api.quillon.tesu", kTypeA}};
  auto otherType = good({a(kHost, {203, 0, 113, 10})});
  otherType.questions = {{kHost, kTypeAAAA}};
  auto upperQuestion = good({a(kHost, {203, 0, 113, 10})});
  upperQuestion.questions = {{"API.quillon.test", kTypeA}};
  auto twoQuestions = good({a(kHost, {203, 0, 113, 10})});
  twoQuestions.questions.push_back({kHost, kTypeA});
  auto noQuestion = good({a(kHost, {203, 0, 113, 10})});
  noQuestion.questions.clear();
  // The record data is a name in wire form: a length byte of 5, the label "alias", and a zero byte
  // for the root.
  RecordSpec cname{kHost, kTypeCNAME, 300, {5, 'a', 'l', 'i', 'a', 's', 0}};

  const std::vector<Case> cases = {
      {"one address", good({a(kHost, {203, 0, 113, 10})}), true, {"203.0.113.10"}, seconds(300)},
      {"two addresses, smaller TTL wins",
       good({a(kHost, {203, 0, 113, 10}, 120), a(kHost, {203, 0, 113, 11}, 60)}),
       true,
       {"203.0.113.10", "203.0.113.11"},
       seconds(60)},
      {"TTL above 300 is capped", good({a(kHost, {203, 0, 113, 10}, 86400)}), true, {"203.0.113.10"}, seconds(300)},
      {"AAAA", good({{kHost, kTypeAAAA, 30, aaaaData("2001:db8::10")}}), true, {"2001:db8::10"}, seconds(30)},
      {"owner name in other case", good({a("API.Quillon.TEST", {203, 0, 113, 10})}), true, {"203.0.113.10"},
       seconds(300)},
      {"CNAME only, records of the alias ignored",
       good({cname, a("alias.api.quillon.test", {203, 0, 113, 10}, 5)}),
       true,
       {},
       seconds(300)},
      {"private address", good({a(kHost, {10, 0, 0, 1}, 5)}), true, {}, seconds(300)},
      {"loopback address", good({a(kHost, {127, 0, 0, 1}, 5)}), true, {}, seconds(300)},
      {"link-local address", good({a(kHost, {169, 254, 0, 1}, 5)}), true, {}, seconds(300)},
      {"unique local IPv6", good({{kHost, kTypeAAAA, 5, aaaaData("fd00::1")}}), true, {}, seconds(300)},
      {"IPv4-mapped private", good({{kHost, kTypeAAAA, 5, aaaaData("::ffff:192.168.1.1")}}), true, {}, seconds(300)},
      {"unspecified", good({a(kHost, {0, 0, 0, 0}, 5)}), true, {}, seconds(300)},
      {"mixed: only the usable one counts",
       good({a(kHost, {10, 0, 0, 1}, 5), a(kHost, {203, 0, 113, 10}, 200)}),
       true,
       {"203.0.113.10"},
       seconds(200)},
      {"no answer records", good({}), true, {}, seconds(300)},
      {"wrong ID", wrongId, false, {}, seconds(0)},
      {"not a response", notResponse, false, {}, seconds(0)},
      {"server failure", servfail, false, {}, seconds(0)},
      {"no such name", nxdomain, false, {}, seconds(0)},
      {"question for another name", otherName, false, {}, seconds(0)},
      {"question for another type", otherType, false, {}, seconds(0)},
      {"question name bytes differ in case", upperQuestion, false, {}, seconds(0)},
      {"two questions", twoQuestions, false, {}, seconds(0)},
      {"no question", noQuestion, false, {}, seconds(0)},
  };
  for (const auto& c : cases) {
    auto got = controlAnswers(c.answer.wire(), *query, kHost);
    ASSERT_EQ(got.ok(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_EQ(got.error().text(), "invalid control DNS response") << c.what;
      // A failed result holds no value, so the comparisons below must not be reached.
      continue;
    }
    std::vector<std::string> addresses;
    for (const auto& address : got->addresses) addresses.push_back(address.to_string());
    EXPECT_EQ(addresses, c.addresses) << c.what;
    EXPECT_EQ(got->ttl, c.ttl) << c.what;
  }
}

TEST(ControlAnswers, UndecodableAnswersAreInvalid) {
  auto query = encodeDnsQuery(kId, kHost, kTypeA);
  ASSERT_TRUE(query);
  auto full = good({a(kHost, {203, 0, 113, 10})}).wire();
  // The cuts leave nothing, part of the 12-byte header, a header whose announced question is
  // missing, and a message lacking just its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{12}, full.size() - 1}) {
    std::vector<std::uint8_t> truncated(full.begin(), full.begin() + static_cast<long>(cut));
    EXPECT_FALSE(controlAnswers(truncated, *query, kHost)) << cut;
  }
  // An A record needs four address bytes; this one has three, although the message itself is
  // complete.
  auto badLength = good({a(kHost, {203, 0, 113})});
  EXPECT_FALSE(controlAnswers(badLength.wire(), *query, kHost));
}

}  // namespace
}  // namespace quillon::control
