/*
 * Compares encodeDnsQuery() with an exact byte sequence and feeds decodeDnsMessage() answers built
 * from AnswerSpec or by hand. Much of it concerns names, where length bytes and compression
 * pointers can lead a decoder astray. Decoded owner names end in a dot, and the expected values
 * include it.
 */
#include <gtest/gtest.h>

#include "control/dns_message.h"
#include "dns_fixture.h"

namespace quillon::control {
namespace {

TEST(DnsMessage, QueryWireFormat) {
  auto q = encodeDnsQuery(0xbeef, "api.quillon.test", kTypeAAAA);
  ASSERT_TRUE(q);
  // After the id comes 0x0100 for recursion desired, then a count of one question. The name is
  // written as length-prefixed labels, 3, 7 and 4 bytes long, closed by 0. Type 28 is AAAA and
  // class 1 is IN.
  const std::vector<std::uint8_t> expected = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'i', 7,
                                              'q',  'u',  'i',  'l',  'l', 'o', 'n', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, expected);
  auto again = encodeDnsQuery(0xbeef, "api.quillon.test.", kTypeAAAA);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected) << "a fully qualified name encodes the same";
}

TEST(DnsMessage, NamesThatDoNotFitAreRefused) {
  std::string tooLong;
  // Each label is legal at 60 bytes, but five of them take 5 * 61 + 1 = 306 bytes on the wire,
  // above the limit of 255 for a whole name.
  for (int i = 0; i < 5; ++i) tooLong += std::string(60, 'a') + ".";
  for (std::string name : {std::string(""), std::string("."), std::string("a..b"), std::string(64, 'x') + ".test",
                           tooLong})
    EXPECT_FALSE(encodeDnsQuery(1, name, kTypeA)) << name;
}

TEST(DnsMessage, CompressedOwnerNames) {
  testing::AnswerSpec s;
  s.id = 7;
  s.questions = {{"api.quillon.test", kTypeA}};
  auto wire = s.wire();
  wire[7] = 1;  // one answer, whose owner points at the question's name
  // 0xc00c is a pointer to offset 12, just behind the fixed header, where the question's name
  // starts. The TTL 0x3c is 60.
  for (std::uint8_t b : {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 203, 0, 113, 10})
    wire.push_back(b);
  auto m = decodeDnsMessage(wire);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].owner, "api.quillon.test.");
  EXPECT_EQ(m->answers[0].ttl, 60u);
}

TEST(DnsMessage, HostileNamesEnd) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> name;
  };
  const std::vector<Case> cases = {
      {"pointer to itself", {0xc0, 0x0c}},
      {"pointer forwards", {0xc0, 0x20}},
      {"reserved label type", {0x80, 0x00}},
      {"label past the end", {0x3f, 'a'}},
      {"pointer cut short", {0xc0}},
  };
  for (const auto& c : cases) {
    // The header fills 12 bytes, so the name under test starts at offset 12 and 0xc00c refers to
    // itself: following it blindly would never end. 0xc020 leads to offset 32, beyond this message
    // of 18 bytes.
    std::vector<std::uint8_t> wire = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    wire.insert(wire.end(), c.name.begin(), c.name.end());
    wire.insert(wire.end(), {0, 1, 0, 1});
    EXPECT_FALSE(decodeDnsMessage(wire)) << c.what;
  }
}

TEST(DnsMessage, DotsInsideALabelCannotPassForSeparators) {
  testing::AnswerSpec s;
  s.questions = {};
  auto wire = s.wire();
  wire[7] = 1;
  // One label "api.quillon.test" holding the dots itself.
  wire.push_back(16);
  for (char c : std::string("api.quillon.test")) wire.push_back(static_cast<std::uint8_t>(c));
  wire.insert(wire.end(), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 10});
  auto m = decodeDnsMessage(wire);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  // If the two names decoded alike, a record with this one label would pass for one owned by the
  // real three-label host.
  EXPECT_NE(m->answers[0].owner, "api.quillon.test.");
}

}  // namespace
}  // namespace quillon::control
