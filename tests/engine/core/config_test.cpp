// Reading the configuration document and outbound objects: what is accepted, what each
// member becomes, and that every bad value is a clear error.
#include <gtest/gtest.h>

#include "core/config/document.h"
#include "core/config/outbound_config.h"
#include "core/config/uuid.h"

namespace quillon::core {
namespace {

// The argument is pasted in unescaped as the value of autoSystemWfpBlockLeak, so it must be a
// whole JSON value, such as [] or ["dns"]. The rest of the document stays the same, which lets a
// test blame a difference on that one member.
std::string tunnelDocument(const char* leak) {
  return std::string(R"({"dns":{"servers":["https://1.1.1.1/dns-query","https://8.8.8.8/dns-query"]},
    "inbounds":[{"protocol":"tun","settings":{"autoOutboundsInterface":"auto","autoSystemRoutingTable":
      ["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"],"autoSystemWfpBlockLeak":)") + leak + R"(,
      "desc":"Quillon VPN","dns":["172.31.255.2"],"gateway":["172.31.255.1/30","fdfe:dcba:9876::1/126"],
      "mtu":1280,"name":"Quillon"},"tag":"tun"}],
    "log":{"loglevel":"none"},
    "outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"freedom","tag":"control-direct"},
      {"protocol":"dns","tag":"dns"}],
    "routing":{"rules":[{"inboundTag":["tun"],"outboundTag":"dns","port":"53","type":"field"},
      {"network":"tcp,udp","outboundTag":"proxy","type":"field"}]}})";
}

// Size and presence checks use ASSERT because the lines after them index or dereference the same
// members; plain value checks use EXPECT, so one wrong value does not hide the others.
TEST(ConfigDocument, TunnelDocumentIsReadMemberByMember) {
  auto c = loadConfig(tunnelDocument(R"(["dns","misconfigtun"])"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->logLevel, "none");
  EXPECT_EQ(c->dnsServers, (std::vector<std::string>{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}));
  ASSERT_EQ(c->inbounds.size(), 1u);
  const auto& tun = c->inbounds[0].tun;
  EXPECT_EQ(c->inbounds[0].tag, "tun");
  EXPECT_EQ(tun.name, "Quillon");
  EXPECT_EQ(tun.description, "Quillon VPN");
  EXPECT_EQ(tun.mtu, 1280u);
  // The gateway list holds both families in one array, and the reader sorts them into one IPv4 and
  // one IPv6 member.
  ASSERT_TRUE(tun.gateway4 && tun.gateway6);
  EXPECT_EQ(tun.gateway4->address.to_string(), "172.31.255.1");
  EXPECT_EQ(tun.gateway4->length, 30u);
  EXPECT_EQ(tun.gateway6->address.to_string(), "fdfe:dcba:9876::1");
  EXPECT_EQ(tun.gateway6->length, 126u);
  ASSERT_EQ(tun.dns.size(), 1u);
  EXPECT_EQ(tun.dns[0].to_string(), "172.31.255.2");
  ASSERT_EQ(tun.routes.size(), 4u);
  // Routes keep the order of the document, so index 3 is "8000::/1", the upper half of the IPv6
  // space.
  EXPECT_EQ(tun.routes[3].address.to_string(), "8000::");
  EXPECT_EQ(tun.routes[3].length, 1u);
  EXPECT_EQ(tun.outboundsInterface, "auto");
  // Each text in the leak list turns on its own flag: "dns" this one and "misconfigtun" the next.
  EXPECT_TRUE(tun.blockDnsLeak);
  EXPECT_TRUE(tun.blockMisconfiguredTun);
  ASSERT_EQ(c->outbounds.size(), 3u);
  EXPECT_EQ(c->outbounds[0].tag, "block");
  EXPECT_EQ(c->outbounds[2].protocol, "dns");
  ASSERT_EQ(c->rules.size(), 2u);
  EXPECT_EQ(c->rules[0].inboundTags, std::vector<std::string>{"tun"});
  ASSERT_EQ(c->rules[0].ports.size(), 1u);
  // The port is written as the text "53" and becomes a list with one range that starts at 53.
  EXPECT_EQ(c->rules[0].ports[0].first, 53);
  // The first rule names no network, and that means both TCP and UDP, not neither.
  EXPECT_TRUE(c->rules[0].tcp && c->rules[0].udp);
  EXPECT_EQ(c->rules[1].outboundTag, "proxy");

  // An empty list is accepted and leaves both flags off, so the blocking seen above comes from the
  // listed values.
  auto open = loadConfig(tunnelDocument("[]"));
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_FALSE(open->inbounds[0].tun.blockDnsLeak);
  EXPECT_FALSE(open->inbounds[0].tun.blockMisconfiguredTun);
}

// The error is the whole expected message, compared exactly, so rewording a message in the reader
// means changing its row here.
struct BadDocument {
  const char* json;
  const char* error;
};

TEST(ConfigDocument, BadDocumentsFailWithClearErrors) {
  // The rows range from text that is not JSON, through a wrong top-level type, to single bad
  // members. Several tun rows leave out the tag and still expect the error about the bad setting.
  // The mtu row pairs 1000 with an IPv6 gateway because the limit of 1280 in its message is tied
  // to that family. In "tcp,icmp" the valid first half must not hide the second.
  const BadDocument cases[] = {
      {"[1]", "configuration must be a JSON object"},
      {"{", "configuration is not valid JSON"},
      {R"({"log":{"loglevel":"loud"}})", "unknown log loglevel \"loud\""},
      {R"({"dns":{"servers":["8.8.8.8"]}})", "dns server \"8.8.8.8\" must be a DNS-over-HTTPS URL"},
      {R"({"inbounds":[{"protocol":"socks","tag":"s"}]})", "unknown inbound protocol \"socks\""},
      {R"({"inbounds":[{"protocol":"tun","settings":{"name":"Q","gateway":["10.0.0.1"]}}]})",
       "\"10.0.0.1\" has no prefix length"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"name":"Q","gateway":["fd00::1/64"],"mtu":1000}}]})",
       "tun mtu must be at least 1280 with an IPv6 gateway"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"name":"a-name-that-is-too-long","gateway":["10.0.0.1/30"]}}]})",
       "tun name must be 1-15 characters without '/', ':' or spaces"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"name":"Q","gateway":["10.0.0.1/30"],"autoSystemWfpBlockLeak":["all"]}}]})",
       "unknown tun autoSystemWfpBlockLeak value \"all\""},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"},{"protocol":"blackhole","tag":"a"}]})",
       "outbound tag \"a\" is used twice"},
      {R"({"outbounds":[{"protocol":"socks","tag":"a"}]})", "outbound \"a\": unknown outbound protocol \"socks\""},
      {R"({"routing":{"rules":[{"ip":["10.0.0.0/8"],"outboundTag":"a"}]}})",
       "routing rule member \"ip\" is not supported"},
      {R"({"routing":{"rules":[{"port":"80-20","outboundTag":"a"}]}})", "routing port range \"80-20\" is reversed"},
      {R"({"routing":{"rules":[{"port":"70000","outboundTag":"a"}]}})", "routing port \"70000\" is not a port number"},
      {R"({"routing":{"rules":[{"network":"tcp,icmp","outboundTag":"a"}]}})", "unknown routing rule network \"icmp\""},
      {R"({"routing":{"rules":[{"network":"tcp"}]}})", "routing rule needs an outboundTag"},
  };
  for (const auto& c : cases) {
    auto r = loadConfig(c.json);
    // ASSERT stops here if a bad document is accepted, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(ConfigDocument, PortListsTakeSinglePortsAndRanges) {
  // The space after the first comma is ignored, so the second item is 443. The range "1000-2000"
  // keeps both of its ends.
  auto ports = parsePortList("53, 443,1000-2000");
  ASSERT_TRUE(ports) << ports.error().text();
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[1].first, 443);
  EXPECT_EQ((*ports)[2].first, 1000);
  EXPECT_EQ((*ports)[2].last, 2000);
  // A trailing comma leaves an empty last item, which is an error and not skipped; an empty list
  // is refused as well.
  EXPECT_FALSE(parsePortList("53,"));
  EXPECT_FALSE(parsePortList("a-b"));
  EXPECT_FALSE(parsePortList(""));
}

constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";

// Both arguments are pasted in as raw JSON: the stream as a complete object, the user text as
// members without braces that follow the id. The default user text supplies the encryption member,
// so a caller that passes its own must include it unless its absence is the point of the case.
std::string vless(const std::string& stream, const std::string& user = std::string(R"("encryption":"none")")) {
  return std::string(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"example.com","port":443,)"
                     R"("users":[{"id":")") + kId + "\"," + user + "}]}]},\"streamSettings\":" + stream + "}";
}

// Runs both stages and returns the first error from either, so the tables below need not know
// which stage refuses a value.
Result<OutboundSpec> validate(const std::string& json) {
  auto decoded = decodeOutbound(json);
  if (!decoded) return decoded.error();
  return validateOutbound(*decoded);
}

TEST(OutboundConfig, SupportedCombinationsAreRead) {
  auto ws = validate(vless(R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example",
      "fingerprint":"chrome","allowInsecure":false,"alpn":["h2","http/1.1"]},
      "wsSettings":{"path":"ws?ed=2048","headers":{"Host":"cdn.example"}}})"));
  ASSERT_TRUE(ws) << ws.error().text();
  // The path "ws?ed=2048" is split: the ed parameter becomes the early data size, the emptied
  // query disappears, and a leading slash is added.
  EXPECT_EQ(std::get<VlessSpec>(ws->protocol).stream.ws.path, "/ws");
  EXPECT_EQ(std::get<VlessSpec>(ws->protocol).stream.ws.earlyData, 2048u);

  auto wsPlain = validate(vless(R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example",
      "fingerprint":"chrome","allowInsecure":false,"alpn":["h2","http/1.1"]},
      "wsSettings":{"path":"ws","headers":{"Host":"cdn.example","X-A":"1"}}})"));
  ASSERT_TRUE(wsPlain) << wsPlain.error().text();
  const auto& v = std::get<VlessSpec>(wsPlain->protocol);
  EXPECT_EQ(v.server.address, "example.com");
  EXPECT_EQ(v.server.port, 443);
  // The first and last hex pairs of kId, 27 and 6b, show that the bytes are stored in the order
  // they are written.
  EXPECT_EQ(v.server.id[0], 0x27);
  EXPECT_EQ(v.server.id[15], 0x6b);
  EXPECT_EQ(v.stream.network, StreamNetwork::ws);
  EXPECT_EQ(v.stream.security, StreamSecurity::tls);
  EXPECT_EQ(v.stream.tls.serverName, "sni.example");
  EXPECT_EQ(v.stream.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(v.stream.ws.path, "/ws");
  EXPECT_EQ(v.stream.ws.host, "cdn.example");
  // Two headers went in, but Host moves to its own member, so only X-A remains in the list.
  ASSERT_EQ(v.stream.ws.headers.size(), 1u);
  EXPECT_EQ(v.stream.ws.headers[0].first, "X-A");

  auto hu = validate(vless(R"({"network":"httpupgrade","security":"none","httpupgradeSettings":{"path":"/hu?ed=100&x=1","host":"h.example"}})"));
  ASSERT_TRUE(hu) << hu.error().text();
  const auto& h = std::get<VlessSpec>(hu->protocol).stream.httpUpgrade;
  // Only ed is taken out of the query: "/hu?ed=100&x=1" keeps x=1 and its question mark, while 100
  // becomes the early data size.
  EXPECT_EQ(h.path, "/hu?x=1");
  EXPECT_EQ(h.earlyData, 100u);
  EXPECT_EQ(h.host, "h.example");

  // "tcp" and "raw" are two names for the same network. These documents also show that TLS
  // security is accepted without a tlsSettings member.
  for (const char* net : {"tcp", "raw"}) {
    auto raw = validate(vless(std::string(R"({"network":")") + net + R"(","security":"tls"})"));
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(std::get<VlessSpec>(raw->protocol).stream.network, StreamNetwork::raw);
  }
  // This is the flat form, with address, port and id directly in the settings instead of under
  // vnext. With no streamSettings, the network falls back to raw and the security to none.
  auto defaults = validate(R"({"protocol":"vless","tag":"t","settings":{"address":"1.2.3.4","port":1,"id":"text-id","encryption":"none"}})");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(std::get<VlessSpec>(defaults->protocol).stream.network, StreamNetwork::raw);
  EXPECT_EQ(std::get<VlessSpec>(defaults->protocol).stream.security, StreamSecurity::none);
}

// Holds strings rather than pointers because many rows are assembled at run time by vless(), and a
// pointer into such a temporary would dangle.
struct BadOutbound {
  std::string json;
  std::string error;
};

TEST(OutboundConfig, BadOrNotYetCarriedValuesAreBuildErrors) {
  // Members without their outer braces, to be joined to a network member. The public key and short
  // id are filled in so that the ws row is expected to fail on the transport and not on a missing
  // key.
  const std::string reality =
      R"("security":"reality","realitySettings":{"serverName":"a.example","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","shortId":"0123456789abcdef"})";
  // The three allowInsecure rows use true, the text "true" and the number 1, the last with
  // security set to none: the member is refused even where TLS is not in use. The vision flow row
  // passes an empty stream object, so it gets the default security of none, which that flow cannot
  // use. The row with an empty flow leaves out encryption, which has no default and must be
  // written as "none".
  const BadOutbound cases[] = {
      {"[]", "outbound must be a JSON object"},
      {"nope", "outbound is not valid JSON"},
      {R"({"protocol":"VLESS"})", "unknown outbound protocol \"VLESS\""},
      {R"({"tag":"x"})", "outbound protocol is missing"},
      {R"({"protocol":"vless","settings":[]})", "outbound settings must be an object"},
      {vless(R"({"network":"kcp"})"), "unknown transport network \"kcp\""},
      {vless(R"({"network":"tcp","security":"xtls"})"), "unknown transport security \"xtls\""},
      {vless(R"({"security":"tls","tlsSettings":{"allowInsecure":true}})"),
       "tlsSettings allowInsecure is not supported: certificates are always verified"},
      {vless(R"({"security":"tls","tlsSettings":{"allowInsecure":"true"}})"),
       "tlsSettings allowInsecure is not supported: certificates are always verified"},
      {vless(R"({"security":"none","tlsSettings":{"allowInsecure":1}})"),
       "tlsSettings allowInsecure is not supported: certificates are always verified"},
      {vless(R"({"security":"tls","tlsSettings":{"fingerprint":"netscape"}})"),
       "unknown tlsSettings fingerprint \"netscape\""},
      {vless(R"({"network":"xhttp","xhttpSettings":{"mode":"fast"}})"), "unknown xhttpSettings mode \"fast\""},
      {vless("{\"network\":\"ws\"," + reality + "}"),
       "security \"reality\" works only with the raw, xhttp and grpc transports"},
      {vless(R"({"network":"raw","security":"reality","realitySettings":{"serverName":"a.example"}})"),
       "realitySettings publicKey is missing"},
      {vless(R"({"network":"raw","security":"reality","realitySettings":{"publicKey":"AAAA"}})"),
       "realitySettings publicKey must be 32 bytes in URL-safe Base64"},
      {vless(R"({"network":"httpupgrade","httpupgradeSettings":{"headers":{"host":"x"}}})"),
       "httpupgradeSettings headers must not hold host; use host"},
      {vless(R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})"),
       "tcpSettings header type \"http\" is not supported"},
      {vless("{}", R"("flow":"xtls-rprx-vision","encryption":"none")"),
       "XTLS only supports TLS and REALITY directly for now."},
      {vless("{}", R"("flow":"xtls-rprx-direct","encryption":"none")"), "unknown vless flow \"xtls-rprx-direct\""},
      {vless("{}", R"("flow":"")"), "vless user encryption is missing (use \"none\")"},
      {vless("{}", R"("encryption":"aes-128-gcm")"), "unknown vless encryption \"aes-128-gcm\""},
      {vless("{}", R"("encryption":"mlkem768x25519plus.native.0rtt.abc")"),
       "vless encryption: no server key"},
      {R"({"protocol":"vless","settings":{"vnext":[]}})", "vless settings.vnext must hold exactly one server"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":0,"users":[{"id":"x","encryption":"none"}]}]}})",
       "vless server port must be an integer in 1-65535"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":" ","port":1,"users":[{"id":"x","encryption":"none"}]}]}})",
       "vless server address is missing"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6","encryption":"none"}]}]}})",
       "vless user id is not a valid UUID"},
      {R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[]}]}})",
       "vless server users must hold exactly one user"},
      {R"({"protocol":"freedom","settings":{"domainStrategy":"Sometimes"}})", "unknown freedom domainStrategy \"Sometimes\""},
      {R"({"protocol":"blackhole","settings":{"response":{"type":"tarpit"}}})", "unknown blackhole response type \"tarpit\""},
  };
  for (const auto& c : cases) {
    auto r = validate(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(OutboundConfig, UserIdsAreUuidsOrMappedTexts) {
  auto dashed = parseUserId("27848739-7e62-4138-9fd3-098a63964b6b");
  auto plain = parseUserId("278487397e6241389fd3098a63964b6b");
  ASSERT_TRUE(dashed && plain);
  // Dashes are only notation, so both spellings must give the same 16 bytes.
  EXPECT_EQ(*dashed, *plain);
  // UUIDv5 in the nil namespace, as computed by Python's uuid.uuid5(UUID(int=0), "example").
  auto mapped = parseUserId("example");
  ASSERT_TRUE(mapped);
  // The UUID rules show in the bytes: 0x52 at index 6 carries version 5 in its high half, and 0xa6
  // at index 8 starts with the variant bits 10.
  const UserId expected = {0xfe, 0xb5, 0x44, 0x31, 0x30, 0x1b, 0x52, 0xbb, 0xa6, 0xdd, 0xe1, 0xe9, 0x3e, 0x81, 0xbb, 0x9e};
  EXPECT_EQ(*mapped, expected);
  EXPECT_FALSE(parseUserId(""));
  // These are 31 hex digits, one short of a UUID without dashes, and they are refused instead of
  // being mapped as text.
  EXPECT_FALSE(parseUserId(std::string(31, 'a')));
  EXPECT_FALSE(parseUserId("27848739-7e62-4138-9fd3-098a63964bzz"));
  // The length is right but the first dash comes one place early, so the position of the dashes
  // counts too.
  EXPECT_FALSE(parseUserId("2784873-97e62-4138-9fd3-098a63964b6b"));
}

// Decoding does not judge the protocol: "VLESS" passes here just as written, although validate()
// refuses it as unknown in the table above.
TEST(OutboundConfig, DecodingKeepsProtocolAndTagForTheCaller) {
  auto d = decodeOutbound(R"({"tag":"direct","protocol":"VLESS","settings":{"a":1}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->tag, "direct");
  EXPECT_EQ(d->protocol, "VLESS");
  EXPECT_EQ(d->settingsJson, R"({"a":1})");
  // A missing streamSettings becomes an empty object, so later stages always have JSON text to
  // parse.
  EXPECT_EQ(d->streamSettingsJson, "{}");
}

}  // namespace
}  // namespace quillon::core
