/*
 * Checks how one VLESS outbound of a JSON subscription is turned into server nodes. Helpers build
 * a valid outbound, and the table of refusals spoils it in one place per row and compares the
 * error text. The remaining tests look at accepted input: the link and the stored outbound of each
 * node, where the name comes from, how stream settings are normalised, and the limit on the number
 * of servers.
 */
#include <gtest/gtest.h>

#include "app/model/node.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

const std::string id = testing::kUuid;

// Null arguments mean "leave at the default": no streamSettings member and one valid user. An
// empty users array is not null and stays empty, which the refusal table depends on.
Json outbound(Json stream = nullptr, Json users = nullptr) {
  if (users.is_null()) users = Json::array({Json{{"id", id}}});
  Json o = {{"protocol", "vless"},
            {"settings", {{"vnext", Json::array({Json{{"address", "a.io"}, {"port", 443}, {"users", users}}})}}}};
  if (!stream.is_null()) o["streamSettings"] = stream;
  return o;
}

struct RefusalCase {
  // Also becomes the test's name through the lambda at the end of the table, so it must be unique
  // and made of letters and digits.
  const char* label;
  Json outbound;
  const char* message;
};

class OutboundRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OutboundRefused, WithItsMessage) {
  // If nothing is thrown, formatMessage returns its marker text, which matches none of the
  // messages, so an accepted outbound fails the test.
  EXPECT_EQ(formatMessage([&] { _nodesFromOutbound(GetParam().outbound, nullptr); }), q(GetParam().message));
}

const char* kInvalid = "Некорректная VLESS-конфигурация в JSON";
const char* kTransport = "Этот транспорт JSON-подписки не поддерживается";
const char* kInsecure = "Небезопасная проверка TLS не поддерживается";
const char* kReality = "В Reality-конфигурации отсутствуют ключ или SNI";

// Replaces the server list only and keeps the protocol and the rest valid.
Json withVnext(Json vnext) {
  Json o = outbound();
  o["settings"]["vnext"] = std::move(vnext);
  return o;
}

// The allowInsecure rows show that true, the text "true" and 1 are refused alike, even in
// realitySettings when no security is named. The row with a null publicKey and a password is
// refused because the member is present; a later test has the password alone and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Outbounds, OutboundRefused,
    ::testing::Values(
        RefusalCase{"NoSettings", Json{{"protocol", "vless"}}, kInvalid},
        RefusalCase{"VnextNotAList", Json{{"protocol", "vless"}, {"settings", {{"vnext", "x"}}}}, kInvalid},
        RefusalCase{"EmptyVnext", withVnext(Json::array()), kInvalid},
        RefusalCase{"StreamNotAnObject", outbound("tls"), kInvalid},
        RefusalCase{"UnknownSecurity", outbound({{"security", "xtls"}}), kTransport},
        RefusalCase{"UnknownNetwork", outbound({{"network", "kcp"}}), kTransport},
        RefusalCase{"TlsSettingsNotAnObject", outbound({{"security", "tls"}, {"tlsSettings", 5}}), kInvalid},
        RefusalCase{"AllowInsecureTrue", outbound({{"security", "tls"}, {"tlsSettings", {{"allowInsecure", true}}}}), kInsecure},
        RefusalCase{"AllowInsecureText", outbound({{"security", "tls"}, {"tlsSettings", {{"allowInsecure", "true"}}}}), kInsecure},
        RefusalCase{"AllowInsecureOne", outbound({{"realitySettings", {{"allowInsecure", 1}}}}), kInsecure},
        RefusalCase{"RealityWithoutSettings", outbound({{"security", "reality"}}), kReality},
        RefusalCase{"RealityWithoutServerName",
                    outbound({{"security", "reality"}, {"realitySettings", {{"publicKey", "K"}}}}), kReality},
        RefusalCase{"RealityEmptyKey",
                    outbound({{"security", "reality"}, {"realitySettings", {{"serverName", "s"}, {"publicKey", ""}}}}),
                    kReality},
        RefusalCase{"RealityKeyPresentPasswordIgnored",
                    outbound({{"security", "reality"},
                              {"realitySettings", {{"serverName", "s"}, {"publicKey", nullptr}, {"password", "P"}}}}),
                    kReality},
        RefusalCase{"BlankAddress", withVnext(Json::array({Json{{"address", "  "}, {"port", 1}, {"users", Json::array()}}})),
                    kInvalid},
        RefusalCase{"PortAsText", withVnext(Json::array({Json{{"address", "a"}, {"port", "443"}, {"users", Json::array()}}})),
                    kInvalid},
        RefusalCase{"PortOutOfRange",
                    withVnext(Json::array({Json{{"address", "a"}, {"port", 70000}, {"users", Json::array()}}})), kInvalid},
        RefusalCase{"UserIdNotAUuid", outbound(nullptr, Json::array({Json{{"id", "x"}}})), kInvalid},
        RefusalCase{"EncryptionNotAText", outbound(nullptr, Json::array({Json{{"id", id}, {"encryption", 1}}})), kInvalid},
        RefusalCase{"FlowNotAText", outbound(nullptr, Json::array({Json{{"id", id}, {"flow", true}}})), kInvalid},
        RefusalCase{"NoUsersAtAll", outbound(nullptr, Json::array()), kInvalid}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(NodesFromOutbound, TwoEntriesOfTwoUsersGiveFourServersNamedByTheDocument) {
  const std::string id2 = "00000000-0000-0000-0000-000000000002";
  // The first user has a flow and no encryption, the second the reverse, so both defaults can be
  // seen below.
  Json users = Json::array({Json{{"id", id}, {"flow", "xtls-rprx-vision"}}, Json{{"id", id2}, {"encryption", "none"}}});
  Json o = outbound({{"security", "tls"}, {"tlsSettings", {{"serverName", "sni.io"}}}});
  o["settings"]["vnext"] = Json::array({Json{{"address", "One.io"}, {"port", 1}, {"users", users}},
                                        Json{{"address", "2001:db8::1"}, {"port", 2}, {"users", users}}});
  auto nodes = _nodesFromOutbound(o, "  Doc name ");
  ASSERT_EQ(nodes.size(), 4u);
  for (const Node& n : nodes) EXPECT_EQ(n.name(), QStringLiteral("Doc name"));
  // Nodes come entry by entry and, within an entry, user by user: index 0 is the first user at
  // One.io, index 3 the second user at the IPv6 address. The link has the host in lower case,
  // brackets around IPv6 and the trimmed name percent-encoded.
  EXPECT_EQ(nodes[0].uri(), q(("vless://" + id + "@one.io:1#Doc%20name").c_str()));
  EXPECT_EQ(nodes[3].uri(), q(("vless://" + id2 + "@[2001:db8::1]:2#Doc%20name").c_str()));

  const Json& stored = *nodes[1].storedOutbound();
  // Each node stores an outbound cut down to its own address and user. The address keeps its
  // original case, and the absent network is filled in as "tcp".
  const Json expected = Json::parse(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"One.io","port":1,)"
                                    R"("users":[{"id":")" + id2 + R"(","encryption":"none"}]}]},)"
                                    R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"sni.io"}}})");
  // Comparing dumps instead of values makes the member order part of the check.
  EXPECT_EQ(stored.dump(), expected.dump());
  // The encryption the first user lacked is written out as "none", ahead of the flow.
  EXPECT_EQ((*nodes[0].storedOutbound())["settings"]["vnext"][0]["users"][0].dump(),
            Json::parse(R"({"id":")" + id + R"(","encryption":"none","flow":"xtls-rprx-vision"})").dump());
}

TEST(NodesFromOutbound, NameFallsBackToRemarksThenAddress) {
  Json o = outbound();
  // A name that is not a text is ignored, and without remarks the address is used. The blank name
  // below is passed over in the same way, this time in favour of the remarks.
  EXPECT_EQ(_nodesFromOutbound(o, 42)[0].name(), QStringLiteral("a.io"));
  o["remarks"] = "Remarked";
  EXPECT_EQ(_nodesFromOutbound(o, "   ")[0].name(), QStringLiteral("Remarked"));
}

TEST(NodesFromOutbound, StreamSettingsNormalisedInFixedOrderOtherMembersDropped) {
  // The members are deliberately out of order, with an unknown one and a null one among them. The
  // result has network and security first, then the settings objects; sockopt and the null
  // tcpSettings are gone.
  Json stream = Json::parse(R"({"sockopt":{"mark":1},"wsSettings":{"path":"/w"},"tcpSettings":null,)"
                            R"("realitySettings":{"serverName":"s","password":"P"},"security":"reality","network":"ws"})");
  auto nodes = _nodesFromOutbound(outbound(stream), nullptr);
  EXPECT_EQ((*nodes[0].storedOutbound())["streamSettings"].dump(),
            R"({"network":"ws","security":"reality","realitySettings":{"serverName":"s","password":"P"},"wsSettings":{"path":"/w"}})");
}

TEST(NodesFromOutbound, FiveHundredAndFirstServerFails) {
  Json users = Json::array();
  // One more than the 500 allowed. The users are identical, so repeated servers count toward the
  // limit too.
  for (int i = 0; i < 501; ++i) users.push_back(Json{{"id", id}});
  EXPECT_EQ(formatMessage([&] { _nodesFromOutbound(outbound(nullptr, users), nullptr); }), q("В подписке больше 500 серверов"));
}

}  // namespace
}  // namespace quillon
