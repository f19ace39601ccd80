/*
 * Checks how refreshedNodeIndex finds the selected server again in a reloaded list. An equal
 * connection wins, whatever its name, parameter order or JSON tag; failing that, a name carried by
 * exactly one entry decides, and -1 means no match.
 */
#include <gtest/gtest.h>

#include "app/model/node.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

Node n(const std::string& rest, const char* name) {
  return Node(q(("vless://" + std::string(testing::kUuid) + "@" + rest).c_str()), q(name));
}

TEST(RefreshedNodeIndex, FindsTheSameConnectionWhateverItsName) {
  Node selected = n("a.io:443?security=tls&sni=s.io#Old", "Old");
  // Entry 0 keeps the old name but has another host, so the expected 1 shows that the connection
  // outranks the name.
  std::vector<Node> refreshed = {n("b.io:443?security=tls", "Old"), n("a.io:443?sni=s.io&security=tls#New", "New")};
  EXPECT_EQ(refreshedNodeIndex(selected, refreshed), 1);
}

TEST(RefreshedNodeIndex, JsonServerMatchesWhateverMemberOrderAndTag) {
  Json a = Json::parse(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"port":1,"address":"a"}]}})");
  Json b = Json::parse(R"({"settings":{"vnext":[{"address":"a","port":1}]},"protocol":"vless","tag":"other"})");
  Json c = Json::parse(R"({"settings":{"vnext":[{"address":"a","port":2}]},"protocol":"vless"})");
  Node selected(QStringLiteral("vless://x"), QStringLiteral("A"), a);
  // Again the first entry is the decoy: it shares the name A but has port 2 where the selected
  // server has 1.
  std::vector<Node> refreshed = {Node(QStringLiteral("vless://y"), QStringLiteral("A"), c),
                                 Node(QStringLiteral("vless://z"), QStringLiteral("B"), b)};
  EXPECT_EQ(refreshedNodeIndex(selected, refreshed), 1);
}

struct NameCase {
  const char* label;
  std::vector<Node> nodes;
  int expected;
};

class RefreshedByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RefreshedByName, FallsBackToAUniqueName) {
  Node selected = n("a.io:443?security=tls", "Frankfurt");
  EXPECT_EQ(refreshedNodeIndex(selected, GetParam().nodes), GetParam().expected);
}

// In UniqueName the host is the same but tls became reality, so only the name leads to index 1.
// Two servers with the wanted name are ambiguous and give -1, not the first of them.
INSTANTIATE_TEST_SUITE_P(
    Lists, RefreshedByName,
    ::testing::Values(
        NameCase{"UniqueName", {n("x.io:1", "Paris"), n("a.io:443?security=reality&pbk=k&sni=s", "Frankfurt")}, 1},
        NameCase{"TwoWithTheNameChanged", {n("b.io:1", "Frankfurt"), n("c.io:1", "Frankfurt")}, -1},
        NameCase{"NameGone", {n("b.io:1", "Paris")}, -1},
        NameCase{"EmptyList", {}, -1}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace quillon
