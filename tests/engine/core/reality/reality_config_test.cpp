// realitySettings of a client: what each member becomes, and every refusal with its text.
#include <gtest/gtest.h>

#include "core/config/json_read.h"
#include "core/config/outbound_config.h"

namespace quillon::core {
namespace {

// 32 bytes 00 01 … 1f, and another 32 bytes, in unpadded URL-safe Base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Differs from kKey in its decoded bytes, so a case that gives both keys shows which member was
// read: picking this one would not match counting(). Its underscores and hyphens also belong to
// the URL-safe alphabet alone; standard Base64 writes those two digits as slash and plus.
constexpr const char* kOtherKey = "__79_Pv6-fj39vX08_Lx8O_u7ezr6uno5-bl5OPi4eA";

// Pastes settings in as raw JSON text, not as a quoted string, so a case can pass a value of the
// wrong type such as [] as well as an object. Nothing is escaped, so both arguments must already
// be valid inside JSON.
Result<StreamConfig> readReality(const std::string& settings, const std::string& network = "raw") {
  auto json = json::parse(R"({"network":")" + network + R"(","security":"reality","realitySettings":)" + settings + "}",
                          "streamSettings");
  // A syntax error in a case's own JSON comes back through the same Result as a refusal. The
  // refusal test still notices it, because it compares the text.
  if (!json) return json.error();
  return readStreamConfig(*json);
}

// The bytes kKey must decode to, built without the Base64 decoder so that the expectation does not
// depend on the code under test: a[0] is 0 and a[31] is 0x1f.
std::array<unsigned char, 32> counting() {
  std::array<unsigned char, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i);
  return a;
}

TEST(RealityConfig, MembersAsTheClientUsesThem) {
  struct Case {
    std::string settings;
    // The fingerprint is expected in lower case ("Firefox" is read as "firefox") and stays empty
    // when the settings have none.
    std::string serverName, fingerprint;
    std::array<unsigned char, 32> key;
    // Always eight bytes: the hex digits fill it from the front and zeros follow, so "aa1234"
    // gives aa 12 34 and five zero bytes.
    std::vector<unsigned char> shortId;
    std::string spiderX;
  };
  // Parentheses matter: they make eight zero bytes, while braces would make a vector of the two
  // elements 8 and 0.
  const std::vector<unsigned char> zeros(8, 0);
  const Case cases[] = {
      {std::string(R"({"serverName":"a.example","password":")") + kKey + R"("})", "a.example", "", counting(), zeros, "/"},
      {std::string(R"({"serverName":"a.example","publicKey":")") + kKey + R"(","shortId":"aa1234"})", "a.example", "",
       counting(), {0xaa, 0x12, 0x34, 0, 0, 0, 0, 0}, "/"},
      // "password" wins over "publicKey"; an empty one does not.
      {std::string(R"({"serverName":"a","password":")") + kKey + R"(","publicKey":")" + kOtherKey + R"("})", "a", "", counting(),
       zeros, "/"},
      {std::string(R"({"serverName":"a","password":"","publicKey":")") + kKey + R"("})", "a", "", counting(), zeros, "/"},
      // No server name: the server's address is sent, as the reference does.
      {std::string(R"({"password":")") + kKey + R"(","fingerprint":"Firefox","spiderX":"/x?p=1-2"})", "", "firefox", counting(),
       zeros, "/x?p=1-2"},
      // Unused low bits of the last character are not checked (Go's decoder does not check them).
      {R"({"serverName":"a","password":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB"})", "a", "", {}, zeros, "/"},
      // Debug members of the reference are accepted and have no effect here.
      {std::string(R"({"serverName":"a","password":")") + kKey + R"(","show":true,"masterKeyLog":"","mldsa65Verify":""})", "a",
       "", counting(), zeros, "/"},
  };
  for (const auto& c : cases) {
    auto r = readReality(c.settings);
    // Must be an ASSERT, since the checks below read through r. The error text is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(r) << c.settings << ": " << r.error().text();
    EXPECT_EQ(r->security, StreamSecurity::reality);
    EXPECT_EQ(r->reality.serverName, c.serverName) << c.settings;
    EXPECT_EQ(r->reality.fingerprint, c.fingerprint) << c.settings;
    EXPECT_EQ(r->reality.publicKey, c.key) << c.settings;
    EXPECT_EQ(r->reality.shortId, c.shortId) << c.settings;
    EXPECT_EQ(r->reality.spiderX, c.spiderX) << c.settings;
  }
  // "tcp" is accepted too, although the refusal text for other transports names only raw, xhttp
  // and grpc.
  for (const char* network : {"raw", "tcp", "xhttp", "grpc"})
    EXPECT_TRUE(readReality(std::string(R"({"serverName":"a","password":")") + kKey + R"("})", network)) << network;
}

TEST(RealityConfig, RefusalsWithTheirTexts) {
  // A bare member without braces, so a case can put it after the member it tests. As the key is
  // valid, the refusal must come from that other member or from the network.
  const std::string key = std::string(R"("password":")") + kKey + "\"";
  struct Case {
    std::string settings;
    std::string error;
    std::string network = "raw";
  };
  // The bad keys miss 32 bytes on either side or leave the alphabet: "AAAA" decodes to 3 bytes,
  // the 44-character one to 33, and the last contains an asterisk. The short ids fail by an odd
  // count (3 digits) and by length (18 digits, 9 bytes).
  const Case cases[] = {
      {"[]", "realitySettings must be an object"},
      {R"({"serverName":"a","serverNames":["a"],)" + key + "}", R"(non-empty "serverNames", please use "serverName" instead)"},
      {R"({"serverName":"a","shortIds":[""],)" + key + "}", R"(non-empty "shortIds", please use "shortId" instead)"},
      {R"({"target":"127.0.0.1:443",)" + key + "}", "realitySettings target belongs to a server; a client has serverName and password"},
      {R"({"dest":443,)" + key + "}", "realitySettings dest belongs to a server; a client has serverName and password"},
      {R"({"privateKey":"x",)" + key + "}", "realitySettings privateKey belongs to a server; a client has serverName and password"},
      {R"({"mldsa65Verify":"abc",)" + key + "}", "realitySettings mldsa65Verify is not supported"},
      {R"({"fingerprint":"unsafe",)" + key + "}", R"(invalid "fingerprint": unsafe)"},
      {R"({"fingerprint":"HelloGolang",)" + key + "}", R"(invalid "fingerprint": hellogolang)"},
      {R"({"fingerprint":"netscape",)" + key + "}", R"(unknown realitySettings fingerprint "netscape")"},
      {R"({"serverName":"a"})", "realitySettings publicKey is missing"},
      {R"({"serverName":"a","password":""})", "realitySettings publicKey is missing"},
      {R"({"serverName":"a","password":"AAAA"})", "realitySettings publicKey must be 32 bytes in URL-safe Base64"},
      {R"({"serverName":"a","password":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"})",
       "realitySettings publicKey must be 32 bytes in URL-safe Base64"},
      {R"({"serverName":"a","password":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*"})",
       "realitySettings publicKey must be 32 bytes in URL-safe Base64"},
      {R"({"shortId":"abc",)" + key + "}", "realitySettings shortId must be an even number of hex digits, at most 16"},
      {R"({"shortId":"0123456789abcdef01",)" + key + "}", "realitySettings shortId must be an even number of hex digits, at most 16"},
      {R"({"spiderX":"index.html",)" + key + "}", "realitySettings spiderX must start with \"/\""},
      {"{" + key + "}", "security \"reality\" works only with the raw, xhttp and grpc transports", "ws"},
      {"{" + key + "}", "security \"reality\" works only with the raw, xhttp and grpc transports", "httpupgrade"},
  };
  for (const auto& c : cases) {
    auto r = readReality(c.settings, c.network);
    ASSERT_FALSE(r) << c.settings;
    // Compares the whole text, so rewording a message in the reader means changing its case here.
    EXPECT_EQ(r.error().text(), c.error) << c.settings;
    // Keys and short ids never appear in a message.
    EXPECT_EQ(r.error().text().find("AAEC"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon::core
