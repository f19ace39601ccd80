// Which outbounds may carry Vision, and its padding parameters as configured.
#include <gtest/gtest.h>

#include "core/config/outbound_config.h"

namespace quillon::core {
namespace {

// Both arguments are spliced in as raw JSON: `stream` is a whole object, while `user` is a bare
// member list that must not be empty, since a comma precedes it.
std::string vless(const std::string& stream, const std::string& user) {
  return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,)"
         R"("users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b",)" + user + R"(}]}]},"streamSettings":)" + stream + "}";
}

// Runs both stages as one, so a caller sees the error of whichever stage refused the input first.
Result<OutboundSpec> validate(const std::string& json) {
  auto decoded = decodeOutbound(json);
  if (!decoded) return decoded.error();
  return validateOutbound(*decoded);
}

// Has no outer braces: each case puts its own network member in front and closes the object.
constexpr const char* kReality =
    R"("security":"reality","realitySettings":{"serverName":"a.example","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","shortId":"0123456789abcdef"})";

TEST(VisionConfig, OnlyRawWithTlsOrRealityCarriesVisionDirectly) {
  const std::string vision = R"("flow":"xtls-rprx-vision","encryption":"none")";
  const std::string udp443 = R"("flow":"xtls-rprx-vision-udp443","encryption":"none")";
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
  };
  // The refused rows each break one condition: the first has the right transport but no security,
  // the others have security but the wrong transport.
  const Case cases[] = {
      {"raw + tls", vless(R"({"network":"raw","security":"tls"})", vision), true},
      {"tcp + tls, udp443", vless(R"({"network":"tcp","security":"tls"})", udp443), true},
      {"raw + reality", vless(std::string(R"({"network":"raw",)") + kReality + "}", vision), true},
      {"raw, no security", vless(R"({"network":"raw"})", vision), false},
      {"ws + tls", vless(R"({"network":"ws","security":"tls"})", vision), false},
      {"httpupgrade + tls", vless(R"({"network":"httpupgrade","security":"tls"})", udp443), false},
      {"xhttp + reality", vless(std::string(R"({"network":"xhttp",)") + kReality + "}", vision), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.json);
    EXPECT_EQ(bool(r), c.accepted) << (r ? "" : r.error().text());
    // The text is compared only where refusal was expected; an unexpected one already prints its
    // text above.
    if (!r && !c.accepted) {
      EXPECT_EQ(r.error().text(), "XTLS only supports TLS and REALITY directly for now.");
    }
    if (r) {
      // Sixteen characters is the length of the plain flow name, so the udp443 variant passes the
      // same check.
      EXPECT_EQ(std::get<VlessSpec>(r->protocol).server.flow.substr(0, 16), "xtls-rprx-vision");
    }
  }
}

TEST(VisionConfig, PaddingParameters) {
  // No network is named here, and the outbound must still be accepted. ASSERT rather than EXPECT,
  // because the next line dereferences the result.
  auto plain = validate(vless(R"({"security":"tls"})", R"("flow":"xtls-rprx-vision","encryption":"none")"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(std::get<VlessSpec>(plain->protocol).server.testseed, (std::array<std::uint32_t, 4>{900, 500, 900, 256}));

  // 4294967295 is the largest 32-bit value, so it must come through unchanged.
  auto set = validate(vless(R"({"security":"tls"})",
                            R"("flow":"xtls-rprx-vision","encryption":"none","testseed":[1,2,3,4294967295])"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(std::get<VlessSpec>(set->protocol).server.testseed, (std::array<std::uint32_t, 4>{1, 2, 3, 4294967295u}));

  // Covers too few, too many, a string for the array, a negative, 2^32 (one past the maximum
  // accepted above) and a non-number element.
  for (const char* bad : {R"([1,2,3])", R"([1,2,3,4,5])", R"("900")", R"([1,2,3,-1])", R"([1,2,3,4294967296])",
                          R"([1,2,"x",4])"}) {
    SCOPED_TRACE(bad);
    auto r = validate(vless(R"({"security":"tls"})",
                            std::string(R"("flow":"xtls-rprx-vision","encryption":"none","testseed":)") + bad));
    // Either stage may refuse the value; the error text is left open.
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace quillon::core
