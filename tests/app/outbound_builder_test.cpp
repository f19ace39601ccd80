/*
 * Checks the JSON outbound that a Node builds from a vless link, and the stricter form it hands
 * out for connecting. The first suite compares outbound() with a complete expected object as text,
 * so the order of members counts as much as their values. The EncryptedOutbound tests then call
 * encryptedOutbound() on links and on ready-made JSON, and expect either an object tagged proxy or
 * an exact error message. The link cases share one user id and spell out just what follows the @
 * sign.
 */
#include <gtest/gtest.h>

#include "app/model/node.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

// plainUser below is built from this string during static initialisation, which runs in definition
// order within a file, so id has to stay above it.
const std::string id = testing::kUuid;

Node linked(const std::string& rest) { return Node(q(("vless://" + id + "@" + rest).c_str()), QStringLiteral("n")); }

// gtest takes the label as the suffix of the test name, so it must be unique in the list and made
// of letters, digits or underscores.
struct BuildCase {
  const char* label;
  std::string rest;      // after "vless://<id>@"
  std::string expected;  // the whole outbound object
};

class OutboundFromLink : public ::testing::TestWithParam<BuildCase> {};

TEST_P(OutboundFromLink, MembersAndOrderAsTheCoreExpects) {
  const Json built = linked(GetParam().rest).outbound();
  // The expected text is parsed and dumped again so that a difference in spacing cannot fail the
  // test, while a member out of place still does.
  EXPECT_EQ(built.dump(), Json::parse(GetParam().expected).dump());
}

// Splices the parts in as raw text: address goes between quotes unescaped, while user and stream
// must already be complete JSON objects.
std::string wrap(const std::string& address, int port, const std::string& user, const std::string& stream) {
  return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" + address + R"(","port":)" +
         std::to_string(port) + R"(,"users":[)" + user + R"(]}]},"streamSettings":)" + stream + "}";
}
// The user entry for a link that names neither encryption nor flow: encryption is filled in as
// none and the flow member is left out.
const std::string plainUser = R"({"id":")" + id + R"(","encryption":"none"})";

// In the first case the host is lowered to edge.example.com, %2Fws decodes to /ws, and without sni
// the server name falls back to the host. Missing type, security and fp become tcp, none and
// chrome; alpn appears only when the link has it, split at the comma. Reality without pbk still
// builds, with null for key and server name, and kcp or xtls pass through as given, because
// refusing is left to encryptedOutbound().
INSTANTIATE_TEST_SUITE_P(
    Links, OutboundFromLink,
    ::testing::Values(
        BuildCase{"MixedCaseHostTlsWithPercentEncodedWsPath",
                  "Edge.Example.COM:443?security=tls&type=ws&path=%2Fws&host=cdn.example.com#n",
                  wrap("edge.example.com", 443, plainUser,
                       R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"edge.example.com",)"
                       R"("fingerprint":"chrome","allowInsecure":false},"wsSettings":{"path":"/ws","headers":{"Host":"cdn.example.com"}}})")},
        BuildCase{"DefaultsTcpNone", "h.io:80", wrap("h.io", 80, plainUser, R"({"network":"tcp","security":"none"})")},
        BuildCase{"AlpnListAndSniAndFingerprint", "h.io:443?security=tls&sni=s.io&fp=firefox&alpn=h2%2Chttp%2F1.1",
                  wrap("h.io", 443, plainUser,
                       R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"s.io","fingerprint":"firefox",)"
                       R"("allowInsecure":false,"alpn":["h2","http/1.1"]}})")},
        BuildCase{"RealityDefaults", "h.io:443?security=reality&pbk=PK&serverName=r.io&flow=xtls-rprx-vision",
                  wrap("h.io", 443, R"({"id":")" + id + R"(","encryption":"none","flow":"xtls-rprx-vision"})",
                       R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"r.io","fingerprint":"chrome",)"
                       R"("publicKey":"PK","shortId":"","spiderX":"/"}})")},
        BuildCase{"RealityWithoutKeyGivesNulls", "h.io:443?security=reality",
                  wrap("h.io", 443, plainUser,
                       R"({"network":"tcp","security":"reality","realitySettings":{"serverName":null,"fingerprint":"chrome",)"
                       R"("publicKey":null,"shortId":"","spiderX":"/"}})")},
        BuildCase{"GrpcServiceName", "h.io:443?type=grpc&serviceName=svc",
                  wrap("h.io", 443, plainUser, R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"svc"}})")},
        BuildCase{"XhttpDefaults", "h.io:443?type=xhttp",
                  wrap("h.io", 443, plainUser, R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/","mode":"auto"}})")},
        BuildCase{"HttpUpgradeHost", "h.io:443?type=httpupgrade&host=x.io&path=%2Fu",
                  wrap("h.io", 443, plainUser,
                       R"({"network":"httpupgrade","security":"none","httpupgradeSettings":{"path":"/u","host":"x.io"}})")},
        BuildCase{"Ipv6WithoutBrackets", "[2001:DB8::1]:443", wrap("2001:db8::1", 443, plainUser, R"({"network":"tcp","security":"none"})")},
        BuildCase{"UnknownValuesPassUnchecked", "h.io:443?type=kcp&security=xtls",
                  wrap("h.io", 443, plainUser, R"({"network":"kcp","security":"xtls"})")}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(Outbound, EachCallReturnsAnIndependentCopy) {
  Node stored(QStringLiteral("vless://x"), QStringLiteral("n"), Json::parse(R"({"tag":"proxy","settings":{"a":[1]}})"));
  Json first = stored.outbound();
  // Changes a nested array as well as the top level, since a shallow copy would pass the erase
  // below but let this push show up in the stored object.
  first["settings"]["a"].push_back(2);
  first.erase("tag");
  EXPECT_EQ(stored.outbound().dump(), R"({"tag":"proxy","settings":{"a":[1]}})");
  EXPECT_EQ(stored.storedOutbound()->dump(), R"({"tag":"proxy","settings":{"a":[1]}})");
}

struct ConnectCase {
  const char* label;
  std::string rest;
  const char* error;  // nullptr: accepted
};

class EncryptedOutbound : public ::testing::TestWithParam<ConnectCase> {};

// formatMessage runs the call and yields the message of the error it raises, so a refused server
// is checked by its exact text and an accepted one just by its tag.
TEST_P(EncryptedOutbound, AcceptsOnlyEncryptedServers) {
  Node node = linked(GetParam().rest);
  if (GetParam().error) {
    EXPECT_EQ(formatMessage([&] { node.encryptedOutbound(); }), q(GetParam().error));
  } else {
    EXPECT_EQ(node.encryptedOutbound()["tag"], "proxy");
  }
}

// Tells the user that the server does not encrypt the connection and to choose a profile with TLS,
// Reality or VLESS encryption.
const char* kUnencrypted = "Сервер не шифрует VPN-соединение. Выберите профиль с TLS, Reality или шифрованием VLESS.";

// Encryption may come from the stream (tls or reality) or from VLESS itself: security=none passes
// when the encryption value starts with mlkem768x25519plus and a dot, and the same word without
// the dot is refused. Reality lacking its key and TLS over kcp each get a message of their own,
// though outbound() builds such links without complaint. A link with no port is reported as an
// invalid configuration.
INSTANTIATE_TEST_SUITE_P(
    Links, EncryptedOutbound,
    ::testing::Values(
        ConnectCase{"TlsWs", "H.io:443?security=tls&type=ws&path=%2Fws&host=c.io", nullptr},
        ConnectCase{"Reality", "h.io:443?security=reality&pbk=K&sni=s.io", nullptr},
        ConnectCase{"VlessEncryption", "h.io:443?security=none&encryption=mlkem768x25519plus.native.0rtt.KEY", nullptr},
        ConnectCase{"NoneRefused", "h.io:443?security=none&encryption=none", kUnencrypted},
        ConnectCase{"EncryptionPrefixWithoutDotRefused", "h.io:443?encryption=mlkem768x25519plus", kUnencrypted},
        ConnectCase{"RealityWithoutKeyRefused", "h.io:443?security=reality&sni=s.io", "В Reality-конфигурации отсутствуют ключ или SNI"},
        ConnectCase{"UnknownTransportRefused", "h.io:443?security=tls&type=kcp", "Этот транспорт JSON-подписки не поддерживается"},
        ConnectCase{"NoPortRefused", "h.io?security=tls", "Некорректная VLESS-конфигурация в JSON"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(EncryptedOutbound, StoredOutboundWithTwoUsersMustBeNarrowedToOne) {
  // Both entries carry the same id and still count as two. The stream has tls, so the number of
  // users is what makes the call fail.
  Json users = Json::array({Json{{"id", id}}, Json{{"id", id}}});
  Json o = {{"protocol", "vless"},
            {"settings", {{"vnext", Json::array({Json{{"address", "a.io"}, {"port", 1}, {"users", users}}})}}},
            {"streamSettings", {{"security", "tls"}}}};
  Node node(QStringLiteral("vless://x"), QStringLiteral("n"), o);
  EXPECT_EQ(formatMessage([&] { node.encryptedOutbound(); }), q("Для подключения выберите один сервер"));
}

TEST(EncryptedOutbound, JsonServerComesBackNormalised) {
  // The input has a foreign tag, no network and an empty sockopt. The result is retagged proxy,
  // gains network tcp ahead of security, and loses sockopt.
  Json o = Json::parse(R"({"tag":"x","protocol":"vless","settings":{"vnext":[{"address":"a.io","port":1,"users":[{"id":")" + id +
                       R"("}]}]},"streamSettings":{"security":"tls","sockopt":{}}})");
  auto nodes = _nodesFromOutbound(o, nullptr);
  Json sent = nodes[0].encryptedOutbound();
  EXPECT_EQ(sent["tag"], "proxy");
  EXPECT_EQ(sent["streamSettings"].dump(), R"({"network":"tcp","security":"tls"})");
}

}  // namespace
}  // namespace quillon
