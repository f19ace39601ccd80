// The shapes of xhttp requests and the parsing of what servers answer: mode and HTTP version
// selection, paths, padding, headers, response body framing and chunked bodies.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/config/json_read.h"
#include "core/config/outbound_config.h"
#include "core/transport/xhttp/chunked_decoder.h"
#include "core/transport/xhttp/h1_message.h"
#include "core/transport/xhttp/xhttp_plan.h"
#include "core/transport/xhttp/xhttp_random.h"
#include "core/transport/xhttp/xhttp_request.h"

namespace quillon::core::xhttp {
namespace {

// ASSERT_ macros need a void function, so a refused config is recorded with EXPECT_ and a default
// StreamConfig goes back. The test then runs on and can report further mismatches, but it has
// already failed.
StreamConfig streamOf(const std::string& json) {
  auto parsed = core::json::parse(json, "streamSettings");
  EXPECT_TRUE(parsed) << json;
  auto s = readStreamConfig(*parsed);
  EXPECT_TRUE(s) << json << ": " << (s ? "" : s.error().text());
  return s ? *s : StreamConfig{};
}

// A bare JSON member without braces or commas at its ends, so each case that splices it in must
// supply the comma before whatever follows it.
const std::string kReality =
    R"("realitySettings":{"serverName":"r.example","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";

TEST(XhttpPlan, ModeAndHttpVersionFollowSecurityAlpnAndMode) {
  struct Case {
    std::string stream;
    Mode mode;
    HttpVersion version;
    const char* scheme;
  };
  // No security gives HTTP/1.1. TLS gives HTTP/2 unless http/1.1 is the sole alpn entry, so the
  // list h2, http/1.1 still picks HTTP/2. A mode left out becomes packet-up for plain and TLS
  // streams but stream-one for reality. With downloadSettings reality takes stream-up instead,
  // because stream-one cannot go with them. A mode that is written down wins in each case.
  const Case cases[] = {
      {R"({"network":"xhttp"})", Mode::packetUp, HttpVersion::http1, "http"},
      {R"({"network":"splithttp","xhttpSettings":{"mode":"stream-one"}})", Mode::streamOne, HttpVersion::http1, "http"},
      {R"({"network":"xhttp","security":"tls"})", Mode::packetUp, HttpVersion::http2, "https"},
      {R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h2","http/1.1"]}})", Mode::packetUp, HttpVersion::http2, "https"},
      {R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["http/1.1"]}})", Mode::packetUp, HttpVersion::http1, "https"},
      {R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h2"]},"xhttpSettings":{"mode":"stream-up"}})",
       Mode::streamUp, HttpVersion::http2, "https"},
      {R"({"network":"xhttp","security":"reality",)" + kReality + "}", Mode::streamOne, HttpVersion::http2, "https"},
      {R"({"network":"xhttp","security":"reality",)" + kReality + R"(,"xhttpSettings":{"mode":"packet-up"}})",
       Mode::packetUp, HttpVersion::http2, "https"},
      {R"({"network":"xhttp","security":"reality",)" + kReality +
           R"(,"xhttpSettings":{"downloadSettings":{"address":"d.example","port":443,"network":"xhttp"}}})",
       Mode::streamUp, HttpVersion::http2, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    auto plan = planFor(streamOf(c.stream));
    // The checks below dereference the plan, so a refused row has to end the test here.
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(plan->version, c.version);
    EXPECT_EQ(plan->scheme, c.scheme);
  }
  // Reading accepts this alpn; the refusal comes from planFor. A config can therefore load and
  // still have no usable plan.
  auto h3 = planFor(streamOf(R"({"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]}})"));
  ASSERT_FALSE(h3);
  EXPECT_EQ(h3.error().text(), "xhttp over HTTP/3 (tlsSettings alpn \"h3\") is not supported");
}

TEST(XhttpSettings, MembersAreReadWithTheirDefaultsAndExtraReplacesThem) {
  // No xhttpSettings object at all, so these are the values a user gets who sets nothing. A fixed
  // number is held as a range with equal ends, such as 30 to 30.
  auto d = streamOf(R"({"network":"xhttp"})").xhttp;
  EXPECT_EQ(d.path, "/");
  // The setting stays "auto" in the config; planFor is what turns it into a concrete mode.
  EXPECT_EQ(d.mode, "auto");
  EXPECT_EQ(d.xPaddingBytes, (IntRange{100, 1000}));
  EXPECT_EQ(d.scMaxEachPostBytes, (IntRange{1000000, 1000000}));
  EXPECT_EQ(d.scMinPostsIntervalMs, (IntRange{30, 30}));
  EXPECT_EQ(d.xmux.maxConnections, (IntRange{3, 3}));
  EXPECT_EQ(d.xmux.hMaxRequestTimes, (IntRange{600, 900}));
  EXPECT_EQ(d.xmux.hMaxReusableSecs, (IntRange{1800, 3000}));

  // Ranges come in three spellings here: "from-to" text, a plain number and a number in quotes.
  auto x = streamOf(R"({"network":"xhttp","xhttpSettings":{"path":"xh?ed=1&a=b","host":"h.example",
      "xPaddingBytes":"500-200","scMaxEachPostBytes":4096,"scMinPostsIntervalMs":"0","noGRPCHeader":true,
      "headers":{"X-A":"1"},"xmux":{"maxConcurrency":"4-8"}}})").xhttp;
  // The slash missing from the start of "xh?ed=1&a=b" is added on reading.
  EXPECT_EQ(x.path, "/xh?ed=1&a=b");  // the query goes out as written
  EXPECT_EQ(x.host, "h.example");
  // A range written backwards is put in order rather than refused, so "500-200" reads as 200 to
  // 500.
  EXPECT_EQ(x.xPaddingBytes, (IntRange{200, 500}));
  EXPECT_EQ(x.scMaxEachPostBytes, (IntRange{4096, 4096}));
  EXPECT_EQ(x.scMinPostsIntervalMs, (IntRange{0, 0}));
  EXPECT_TRUE(x.noGrpcHeader);
  ASSERT_EQ(x.headers.size(), 1u);
  EXPECT_EQ(x.xmux.maxConcurrency, (IntRange{4, 8}));
  EXPECT_EQ(x.xmux.maxConnections, (IntRange{0, 0}));  // a partial xmux leaves the rest unlimited
  EXPECT_EQ(x.xmux.hMaxRequestTimes, (IntRange{0, 0}));

  auto e = streamOf(R"({"network":"xhttp","xhttpSettings":{"path":"/p","mode":"stream-up","noGRPCHeader":true,
      "extra":{"xPaddingBytes":"10-20","headers":{"X-B":"2"}}}})").xhttp;
  // The path and mode beside extra survive although extra names neither, while noGRPCHeader beside
  // it is dropped.
  EXPECT_EQ(e.path, "/p");
  EXPECT_EQ(e.mode, "stream-up");
  EXPECT_EQ(e.xPaddingBytes, (IntRange{10, 20}));
  EXPECT_FALSE(e.noGrpcHeader);  // extra stands for the members beside it
  ASSERT_EQ(e.headers.size(), 1u);
  EXPECT_EQ(e.headers[0].first, "X-B");
}

TEST(XhttpSettings, DownloadSettingsCarryTheirOwnServerSecurityAndSettings) {
  // The download side is a whole stream config nested in the upload's, with its own security and
  // xhttpSettings. The two sets use different values for the same members so that a mix-up between
  // them shows.
  auto x = streamOf(R"({"network":"xhttp","xhttpSettings":{"path":"/up","downloadSettings":{"address":"d.example",
      "port":8443,"network":"xhttp","security":"tls","tlsSettings":{"serverName":"down.example"},
      "xhttpSettings":{"path":"/down","host":"cdn.example"}}}})").xhttp;
  ASSERT_TRUE(x.download);
  EXPECT_EQ(x.download->address, "d.example");
  EXPECT_EQ(x.download->port, 8443);
  ASSERT_TRUE(x.download->stream);
  EXPECT_EQ(x.download->stream->security, StreamSecurity::tls);
  EXPECT_EQ(x.download->stream->tls.serverName, "down.example");
  EXPECT_EQ(x.download->stream->xhttp.path, "/down");
  EXPECT_EQ(x.download->stream->xhttp.host, "cdn.example");
  // Reading the nested settings must not overwrite the outer path.
  EXPECT_EQ(x.path, "/up");
}

TEST(XhttpSettings, BadOrUnsupportedMembersAreRefused) {
  // Each row is an xhttpSettings object and the exact error it must give. In the raw strings \r
  // and \n are still JSON escapes, so real line breaks appear only after parsing. Written into an
  // HTTP/1.1 head they would start a header line of their own, which is why such headers and hosts
  // are refused. The row with extra shows that its members go through the same checks.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mode":"fast"})", "unknown xhttpSettings mode \"fast\""},
      {R"({"xPaddingBytes":0})", "xhttpSettings xPaddingBytes is out of range"},
      {R"({"xPaddingBytes":"a-b"})", "xhttpSettings xPaddingBytes must be a number or a range \"from-to\""},
      {R"({"scMaxEachPostBytes":true})", "xhttpSettings scMaxEachPostBytes must be a number or a range \"from-to\""},
      {R"({"headers":{"Host":"x"}})", "xhttpSettings headers must not hold host; use host"},
      {R"({"headers":{"X":"a\r\nB: c"}})", "xhttpSettings has a malformed header"},
      {R"({"xmux":{"maxConcurrency":2,"maxConnections":2}})",
       "xhttpSettings xmux maxConcurrency and maxConnections cannot both be set"},
      {R"({"xPaddingObfsMode":true})", "xhttpSettings xPaddingObfsMode is not supported yet"},
      {R"({"sessionIDPlacement":"header"})", "xhttpSettings sessionIDPlacement \"header\" is not supported yet"},
      {R"({"uplinkDataPlacement":"cookie"})", "xhttpSettings uplinkDataPlacement \"cookie\" is not supported yet"},
      {R"({"downloadSettings":{"port":443,"network":"xhttp"}})", "xhttpSettings downloadSettings address is missing"},
      {R"({"downloadSettings":{"address":"d.example","network":"xhttp"}})", "xhttpSettings downloadSettings port is missing"},
      {R"({"downloadSettings":{"address":"d.example","port":443,"network":"ws"}})",
       "xhttpSettings downloadSettings network must be xhttp"},
      {R"({"mode":"stream-one","downloadSettings":{"address":"d.example","port":443,"network":"xhttp"}})",
       "xhttpSettings downloadSettings cannot go with mode stream-one"},
      {R"({"downloadSettings":{"address":"d.example","port":443,"network":"xhttp","xhttpSettings":{"downloadSettings":
          {"address":"e.example","port":1,"network":"xhttp"}}}})",
       "xhttpSettings downloadSettings cannot hold downloadSettings"},
      {R"({"uplinkHTTPMethod":"GET"})", "xhttpSettings uplinkHTTPMethod GET is not supported yet"},
      {R"({"extra":{"xPaddingObfsMode":true}})", "xhttpSettings xPaddingObfsMode is not supported yet"},
      {R"({"host":"a\nb"})", "xhttpSettings host is malformed"},
  };
  for (const auto& [settings, error] : cases) {
    SCOPED_TRACE(settings);
    auto parsed = core::json::parse(R"({"network":"xhttp","xhttpSettings":)" + settings + "}", "s");
    // The row has to be valid JSON, so that the refusal below comes from the settings and not from
    // the parser.
    ASSERT_TRUE(parsed);
    auto s = readStreamConfig(*parsed);
    ASSERT_FALSE(s);
    // Comparing the whole text keeps a row from passing because it was refused for some other
    // reason.
    EXPECT_EQ(s.error().text(), error);
  }
}

TEST(XhttpRequest, PathsPlaceSessionAndSequenceAfterTheNormalisedBasePath) {
  struct Case {
    std::string path;
    std::string download, packet, one;
  };
  // The query is cut off, the base path gets its closing slash, the parts are appended and the
  // query is put back. For "/a/b?k=v&z" that gives "/a/b/", then "/a/b/S/7", then
  // "/a/b/S/7?k=v&z". This is also why "/xh" and "/xh/" give equal results.
  const Case cases[] = {
      {"/", "/S", "/S/7", "/"},
      {"/xh", "/xh/S", "/xh/S/7", "/xh/"},
      {"/xh/", "/xh/S", "/xh/S/7", "/xh/"},
      {"/a/b?k=v&z", "/a/b/S?k=v&z", "/a/b/S/7?k=v&z", "/a/b/?k=v&z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    XhttpConfig config;
    // The path is set directly and skips the settings reader, so these cases must bring their own
    // leading slash.
    config.path = c.path;
    auto t = targetFor(config, "http", "", "10.0.0.1");
    EXPECT_EQ(downloadPath(t, "S"), c.download);
    // A streamed upload has the same path as the download of its session. Only packets add a
    // sequence number.
    EXPECT_EQ(streamUpPath(t, "S"), c.download);
    EXPECT_EQ(packetPath(t, "S", 7), c.packet);
    EXPECT_EQ(streamOnePath(t), c.one);
  }
}

TEST(XhttpRequest, HostComesFromHostThenServerNameThenAddressAndNeverCarriesAPort) {
  XhttpConfig named;
  named.host = "cdn.example";
  XhttpConfig plain;
  // All three sources are given here, so this shows the order; the lines below take them away one
  // at a time.
  EXPECT_EQ(targetFor(named, "https", "sni.example", "10.0.0.1").authority, "cdn.example");
  EXPECT_EQ(targetFor(plain, "https", "sni.example", "10.0.0.1").authority, "sni.example");
  EXPECT_EQ(targetFor(plain, "http", "", "10.0.0.1").authority, "10.0.0.1");
  // An IPv6 address needs brackets in an authority, since its colons would otherwise read as the
  // start of a port.
  EXPECT_EQ(targetFor(plain, "http", "", "::1").authority, "[::1]");
}

TEST(XhttpRequest, PaddingRefererHasTheBaseUrlAndAQueryOfXs) {
  XhttpConfig config;
  config.path = "/xh?secret=1";
  auto t = targetFor(config, "https", "h.example", "10.0.0.1");
  // The configured query is left out, so "secret=1" does not reach the Referer, while the base
  // path keeps its closing slash.
  EXPECT_EQ(paddingReferer(t, 3), "https://h.example/xh/?x_padding=XXX");
  std::string r = paddingReferer(t, 150);
  // The count is exact: the fixed prefix plus 150 characters, with nothing added after the
  // padding.
  EXPECT_EQ(r.size(), std::string("https://h.example/xh/?x_padding=").size() + 150);
}

TEST(XhttpRequest, HeadersPerKindOfRequest) {
  XhttpConfig config;
  auto t = targetFor(config, "http", "", "10.0.0.1");
  // The comparison is case-sensitive, which works because requestHeaders returns names in their
  // HTTP/1.1 spelling. It would miss names that went through lowerCaseNames.
  auto has = [](const HeaderList& h, const std::string& name) {
    for (const auto& [k, v] : h)
      if (k == name) return true;
    return false;
  };
  struct Case {
    RequestKind kind;
    bool grpcType;
  };
  // Content-Type goes with the two kinds that stream a request body. A download and a single
  // packet go without it.
  for (auto [kind, grpcType] : {Case{RequestKind::download, false}, Case{RequestKind::packetPost, false},
                                Case{RequestKind::streamUpload, true}, Case{RequestKind::streamOne, true}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto h = requestHeaders(config, t, kind, 120);
    EXPECT_TRUE(has(h, "Referer"));
    EXPECT_TRUE(has(h, "User-Agent"));
    EXPECT_TRUE(has(h, "Sec-Fetch-Mode"));
    EXPECT_EQ(has(h, "Content-Type"), grpcType);
  }
  config.noGrpcHeader = true;
  // Both switches are tried in one request: noGrpcHeader takes away Content-Type, and the custom
  // User-Agent takes away the Sec-Fetch headers.
  config.headers = {{"User-Agent", "mine"}, {"X-Extra", "1"}};
  auto h = requestHeaders(config, t, RequestKind::streamOne, 120);
  EXPECT_FALSE(has(h, "Content-Type"));
  EXPECT_FALSE(has(h, "Sec-Fetch-Mode"));  // a User-Agent of one's own: no browser headers
  // The configured headers lead the list in their own order, so User-Agent is at 0 and X-Extra at
  // 1. The lower-case check below relies on that position.
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"User-Agent", "mine"}));
  // HTTP/2 requires field names in lower case, so the list is converted before it can be used
  // there.
  auto lower = lowerCaseNames(h);
  EXPECT_EQ(lower[1].first, "x-extra");
}

TEST(XhttpRandom, SessionIdsAreFreshLowerCaseUuidsAndPicksStayInRange) {
  // The fixed 4 is the UUID version, and the [89ab] digit holds the variant bits. The pattern has
  // no upper-case letters, so an id in capitals fails too.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newSessionId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
  std::set<std::int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The upper end is exclusive: 100 to 105 yields 100, 101, 102, 103 or 104.
    auto v = pick(IntRange{100, 105});
    EXPECT_GE(v, 100);
    EXPECT_LT(v, 105);
    values.insert(v);
  }
  // With even odds, 2000 draws practically cannot miss one of five values, so a smaller count
  // points at a skewed pick.
  EXPECT_EQ(values.size(), 5u);
  // Equal ends would leave an exclusive range empty, so they have to return the number itself.
  // Fixed settings such as 30 to 30 depend on this.
  EXPECT_EQ(pick(IntRange{7, 7}), 7);
}

TEST(H1Message, RequestTextCarriesHostHeadersAndBodyFraming) {
  // The last member keeps the connection open. HTTP/1.1 does so by default, hence true writes no
  // line and false writes "Connection: close".
  H1Request r{"POST", "/xh/S/0", "h.example", {{"Referer", "x"}}, RequestBody::length, 5, true};
  // The text ends at the blank line. Content-Length announces the 5 body bytes, which are not part
  // of it.
  EXPECT_EQ(formatRequest(r), "POST /xh/S/0 HTTP/1.1\r\nHost: h.example\r\nReferer: x\r\nContent-Length: 5\r\n\r\n");
  H1Request g{"GET", "/xh/S", "h", {}, RequestBody::none, 0, false};
  EXPECT_EQ(formatRequest(g), "GET /xh/S HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  H1Request s{"POST", "/xh/", "h", {}, RequestBody::chunked, 0, false};
  EXPECT_EQ(formatRequest(s), "POST /xh/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  // Chunk sizes are hexadecimal, so 255 becomes "ff".
  EXPECT_EQ(chunkHead(255), "ff\r\n");
}

TEST(H1Message, BodyFramingOfResponses) {
  using K = BodyFraming::Kind;
  struct Case {
    std::string head;
    bool ok;
    K kind;
    std::uint64_t length;
  };
  // A wrong length would make the next response on the connection start at the wrong byte, so
  // doubtful lengths are errors and not guesses. Transfer-Encoding beats Content-Length, but
  // chunked marks the end only as the last coding; "chunked, gzip" runs until the connection
  // closes. A 204 has no body even if it announces 9 bytes. Two different lengths, 3 and 4, are
  // refused.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, K::length, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", true, K::length, 12},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", true, K::chunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, K::chunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true, K::untilClose, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", true, K::untilClose, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", true, K::none, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, K::none, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, K::none, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, K::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parseResponseHead(c.head);
    // Even the heads with a bad length parse here; the length is judged in bodyFraming.
    ASSERT_TRUE(head);
    auto f = bodyFraming(*head);
    ASSERT_EQ(static_cast<bool>(f), c.ok);
    // A refused row has no framing to look at, and its kind and length are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->length, c.length);
  }
}

// Feeds `wire` in pieces of `step` bytes into an output of `room` bytes at a time.
Result<std::string> decodeAll(const std::string& wire, std::size_t step, std::size_t room, bool& done, std::size_t& used) {
  // One decoder lives through all the pieces, since a size line or a CRLF may begin in one piece
  // and end in the next.
  ChunkedDecoder d;
  std::string body;
  std::vector<unsigned char> out(room);
  used = 0;
  while (used < wire.size() && !d.done()) {
    std::size_t n = std::min(step, wire.size() - used);
    std::size_t at = 0;
    // A small output can fill up before the piece is used up, so the rest of the piece is offered
    // again until it is consumed or the body ends.
    while (at < n && !d.done()) {
      auto r = d.decode({reinterpret_cast<const unsigned char*>(wire.data()) + used + at, n - at}, out);
      if (!r) return r.error();
      // The output buffer is reused on each call, so only its first `produced` bytes belong to
      // this one.
      body.append(reinterpret_cast<char*>(out.data()), r->produced);
      at += r->consumed;
      if (r->consumed == 0 && r->produced == 0) break;
    }
    // Counts the bytes the decoder consumed, not those it was offered, so the caller can find
    // where the body ended.
    used += at;
  }
  done = d.done();
  return body;
}

TEST(ChunkedDecoder, DecodesAcrossAnySplitAndStopsAtTheEnd) {
  // The chunks hold 5, 1 and 10 bytes (A is hexadecimal), 16 in all. The extension and the trailer
  // must be skipped without reaching the body.
  const std::string wire = "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // A step of 1 splits every CRLF and size line, while 100 offers all 58 bytes at once, with NEXT
  // in the same piece as the end of the body. A room of 1 makes the decoder stop inside each
  // longer chunk.
  for (std::size_t step : {1u, 2u, 3u, 7u, 100u}) {
    for (std::size_t room : {1u, 4u, 64u}) {
      SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(room));
      bool done = false;
      std::size_t used = 0;
      auto body = decodeAll(wire, step, room, done, used);
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, "hello 0123456789");
      EXPECT_TRUE(done);
      EXPECT_EQ(wire.substr(used), "NEXT");  // what follows the body is left for the next response
    }
  }
}

TEST(ChunkedDecoder, MalformedOrUnfinishedBodies) {
  struct Case {
    std::string wire;
    bool ok;
    bool done;
  };
  // An error and an unfinished body are different results. Input that merely stops, even after no
  // bytes at all, is fine but not done, and it is for the reader of the connection to notice the
  // early close.
  const Case cases[] = {
      {"", true, false},
      {"5\r\nhel", true, false},                 // cut in the middle: not the end
      {"0\r\n\r\n", true, true},
      {"x\r\n", false, false},
      {"\r\n", false, false},
      {"5\r\nhelloXY", false, false},             // data not followed by CRLF
      {"5\nhello\r\n", false, false},             // bare LF
      {"fffffffffffffffff\r\n", false, false},    // more digits than any real chunk
      {"0\r\n" + std::string(5000, 'a') + "\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the long trailer row does not flood the failure message.
    SCOPED_TRACE(c.wire.substr(0, 40));
    bool done = false;
    std::size_t used = 0;
    auto body = decodeAll(c.wire, 3, 16, done, used);
    EXPECT_EQ(static_cast<bool>(body), c.ok);
    // decodeAll sets `done` only when it succeeds, so after an error the flag says nothing.
    if (body) EXPECT_EQ(done, c.done);
  }
}

}  // namespace
}  // namespace quillon::core::xhttp
