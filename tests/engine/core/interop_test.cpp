// The VLESS outbound against servers of the reference proxy core on loopback: every carried
// transport with and without TLS, real two-way bulk data, and servers that are dead, silent,
// lying or not who they claim to be.
#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "answer_server.h"
#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/security/tls.h"
#include "core/stream/core_error.h"
#include "core/stream/pipe.h"
#include "instance_support.h"
#include "peer_process.h"
#include "reference_server.h"
#include "reference_suite.h"
#include "test_ca.h"
#include "support/require.h"
#include "test_support.h"
#include "udp_round_trips.h"

namespace quillon::core {
namespace {

using namespace test;

// Runs real proxy servers as child processes on loopback and sends traffic through a VLESS
// outbound to them, checking the bytes that come back or the error that a bad server causes. The
// helpers write the JSON for both sides, and both use this user id, so changing it on one side
// alone makes the server refuse the client. XrayPeer keeps one server and its ports for the whole
// suite, while each test has its own pool and echo target. The usual path is to build an instance
// from outbound JSON, dial the echo by the tag "proxy", exchange data and close the instance.
// V2rayPeer runs the same path against a second server program.
constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// SetUpTestSuite fills this by position from the port list, so the order of the fields matters. A
// new inbound needs a field here, another index there and a higher port count.
struct Ports {
  unsigned short rawNone, rawTls, wsNone, wsTls, huNone, huTls, stranger;
};

// Starts with a comma because it is appended to a "network" entry inside streamSettings; it cannot
// stand first.
std::string tlsBlock(const std::string& cert, const std::string& key) {
  return R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert + R"(","keyFile":")" + key + R"("}]})";
}

// `stream` is the inside of the streamSettings object without its braces; the final "}}" closes
// that object and the inbound.
std::string inbound(unsigned short port, const std::string& stream) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser + R"("}],"decryption":"none"},"streamSettings":{)" +
         stream + "}}";
}

// One inbound for each transport, with and without TLS, plus a raw TLS one that presents the
// stranger's certificate. The paths "/ws" and "/hu" must match those in the tests' outbounds.
std::string xrayConfig(const Ports& p, const TestCa& ca) {
  std::string tls = tlsBlock(ca.serverCert, ca.serverKey);
  std::string inbounds = inbound(p.rawNone, R"("network":"raw")") + "," + inbound(p.rawTls, R"("network":"raw")" + tls) + "," +
                         inbound(p.wsNone, R"("network":"ws","wsSettings":{"path":"/ws"})") + "," +
                         inbound(p.wsTls, R"("network":"ws","wsSettings":{"path":"/ws"})" + tls) + "," +
                         inbound(p.huNone, R"("network":"httpupgrade","httpupgradeSettings":{"path":"/hu"})") + "," +
                         inbound(p.huTls, R"("network":"httpupgrade","httpupgradeSettings":{"path":"/hu"})" + tls) + "," +
                         inbound(p.stranger, R"("network":"raw")" + tlsBlock(ca.strangerCert, ca.strangerKey));
  // Only loopback targets are routed to the freedom outbound. The blackhole stands first and so
  // takes everything else, which keeps stray traffic on the machine.
  return R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbounds + R"(],
    "outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"freedom","tag":"direct",
      "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8","::1/128"]}]}}],
    "routing":{"rules":[{"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct"}]}})";
}

class XrayPeer : public ReferenceSuite<XrayPeer> {
 protected:
  static void SetUpTestSuite() {
    if (!prepareSuite()) return;
    // The callback stores the ports before it writes the configuration, so the server and the
    // tests agree on them. The 7 must match the number of indexes used.
    server_ = startReferenceServer(dir_->path(), 7, [](const std::vector<unsigned short>& p) {
      ports_ = {p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
      return xrayConfig(ports_, *ca_);
    });
    // Leaves ready_ unset when the server did not start.
    if (!server_) return;
    ready_ = true;
  }
  static void TearDownTestSuite() { releaseSuite(); }

  // The tag is fixed to "proxy", the name that the tests dial. `stream` has the same form as for
  // inbound(), and `user` is replaced only to play a client unknown to the server.
  static std::string outbound(unsigned short port, const std::string& stream, const char* user = kUser) {
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"users":[{"id":")" + user + R"(","encryption":"none"}]}]},"streamSettings":{)" + stream + "}}";
  }

  InstancePtr instanceWith(const std::string& outboundJson, InstanceOptions options = {}) {
    return startInstanceWith(pool_.executor(), outboundJson, options);
  }

  std::string echoTarget() const { return "tcp:127.0.0.1:" + std::to_string(echo_.port()); }

  // Static because the suite's setup fills it once, before any fixture object exists.
  static inline Ports ports_{};

  // Must stay above echo_, which is built on its executor. Members are destroyed in reverse order,
  // so the echo server goes before the pool it runs on.
  IoPool pool_{2};
  EchoServer echo_{pool_.executor()};
};

TEST_F(XrayPeer, EveryTransportAndSecurityCarriesBulkDataBothWays) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
  };
  // The server is dialled by address, so the name to check in its certificate has to be given
  // here.
  const std::string tls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost","fingerprint":"chrome","allowInsecure":false})";
  // The network is written "raw" in one case and "tcp" in another, and both reach inbounds
  // configured as "raw". The WebSocket cases over TLS run with and without a Host header.
  const Case cases[] = {
      {"raw/none", ports_.rawNone, R"("network":"raw","security":"none")"},
      {"tcp/tls", ports_.rawTls, R"("network":"tcp")" + tls},
      {"ws/none", ports_.wsNone, R"("network":"ws","security":"none","wsSettings":{"path":"/ws"})"},
      {"ws/tls", ports_.wsTls, R"("network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"localhost"}})" + tls},
      // Early data: the first bytes ride in the upgrade request.
      {"ws/none early data", ports_.wsNone, R"("network":"ws","security":"none","wsSettings":{"path":"/ws?ed=2048"})"},
      {"ws/tls early data", ports_.wsTls, R"("network":"ws","wsSettings":{"path":"/ws?ed=2560"})" + tls},
      {"httpupgrade/none", ports_.huNone, R"("network":"httpupgrade","httpupgradeSettings":{"path":"/hu"})"},
      {"httpupgrade/tls", ports_.huTls, R"("network":"httpupgrade","httpupgradeSettings":{"path":"/hu","host":"localhost"})" + tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith(outbound(c.port, c.stream));
    ASSERT_TRUE(instance);
    pool_.run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        // 4 MiB, or 4194304 bytes.
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 4 * 1024 * 1024));
        // A second connection over the same outbound while nothing else runs.
        auto t = co_await dial(instance, "proxy", echoTarget());
        EXPECT_TRUE(t) << t.error().text();
        if (t) {
          EXPECT_TRUE(co_await exchangeWithEcho(*t, 1000));
        }
      }
      co_await instance->close();
    }());
  }
}

// The client says it is done sending and still reads the whole answer: the end of the uplink
// reaches the target (over TLS as close_notify), the echo ends, and so does the stream. (The
// reference server holds such a connection about 2 s before it passes the end on.)
TEST_F(XrayPeer, HalfCloseReachesTheTargetAndTheAnswerStillComesBack) {
  const std::string tls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  // The first element spells out its tuple type because the braced ones after it cannot be
  // deduced; the list takes its element type from this one.
  for (const auto& [name, port, stream] : {std::tuple<const char*, unsigned short, std::string>{"raw/none", ports_.rawNone, R"("network":"raw")"},
                                           {"raw/tls", ports_.rawTls, R"("network":"raw")" + tls},
                                           {"httpupgrade/tls", ports_.huTls, R"("network":"httpupgrade","httpupgradeSettings":{"path":"/hu"})" + tls}}) {
    SCOPED_TRACE(name);
    auto instance = instanceWith(outbound(port, stream));
    ASSERT_TRUE(instance);
    // The run gets a limit of 20 seconds, which leaves ample room for the server's hold of about 2
    // s.
    pool_.run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        // Far more than one read can return: with the 8192-byte buffer below, 100000 bytes need at
        // least 13 reads.
        std::string sent(100000, 'h');
        co_await writeAll(**s, asio::buffer(sent));
        // Ends only the sending direction; the loop below goes on reading from the same stream.
        co_await (*s)->shutdownWrite();
        std::string got;
        char buf[8192];
        for (;;) {
          auto r = co_await (*s)->readSome(asio::buffer(buf));
          // Appended before the error is looked at, since a read may bring its last bytes together
          // with the end.
          got.append(buf, r.bytes);
          if (r.ec) {
            EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
            break;
          }
        }
        EXPECT_EQ(got.size(), sent.size());
        // Compared as a bool so that a mismatch does not print two strings of 100000 characters.
        EXPECT_TRUE(got == sent);
      }
      co_await instance->close();
    }(), std::chrono::seconds(20));
  }
}

// Reads `s` to its end; the bytes and how it ended.
asio::awaitable<std::pair<std::string, error_code>> readToEnd(StreamPtr s) {
  std::string got;
  std::vector<char> buf(16384);
  for (;;) {
    auto r = co_await s->readSome(asio::buffer(buf));
    // Keeps the bytes of the final read as well; dropping them when ec is set could make a whole
    // answer look cut short.
    got.append(buf.data(), r.bytes);
    if (r.ec) co_return std::pair{got, r.ec};
  }
}

// A server that answers and closes at once (HTTP with "Connection: close"): the client reads
// the whole answer and then a clean end, every time, on every transport, small answers and
// large, plain and with the client's own TLS over the connection (as DNS-over-HTTPS runs).
TEST_F(XrayPeer, AnAnswerFollowedAtOnceByTheServersCloseArrivesWhole) {
  const std::string tls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  // One TLS client serves all the inner handshakes below; it is separate from the TLS that the
  // outbound itself speaks to the proxy server.
  auto clientTls = TlsClient::create("localhost", {});
  ASSERT_TRUE(clientTls);
  for (bool innerTls : {false, true}) {
    for (std::size_t size : {std::size_t(300), std::size_t(200000)}) {
      // Empty certificate and key paths go with the plain runs, the CA's server pair with the
      // inner TLS ones.
      AnswerAndCloseServer target(pool_.executor(), size, innerTls ? ca_->serverCert : "", innerTls ? ca_->serverKey : "");
      const std::string destination = "tcp:127.0.0.1:" + std::to_string(target.port());
      const std::string expected = target.answer();
      // The reference server passes the end on at once over TLS; without TLS it holds the
      // connection a second first, so fewer tries there.
      for (const auto& [name, port, stream, tries] :
           {std::tuple<const char*, unsigned short, std::string, int>{"raw/none", ports_.rawNone, R"("network":"raw")", 2},
            {"raw/tls", ports_.rawTls, R"("network":"raw")" + tls, 25},
            {"ws/tls", ports_.wsTls, R"("network":"ws","wsSettings":{"path":"/ws"})" + tls, 25}}) {
        SCOPED_TRACE(std::string(name) + (innerTls ? " inner tls " : " ") + std::to_string(size));
        auto instance = instanceWith(outbound(port, stream));
        ASSERT_TRUE(instance);
        // Written inside the coroutine and read after run() has returned, so a plain int is
        // enough.
        int whole = 0;
        pool_.run([&]() -> asio::awaitable<void> {
          for (int i = 0; i < tries; ++i) {
            auto dialed = co_await dial(instance, "proxy", destination);
            EXPECT_TRUE(dialed) << dialed.error().text();
            if (!dialed) break;
            StreamPtr s = *dialed;
            if (innerTls) {
              // This handshake is with the target behind the proxy and travels through the tunnel,
              // so with "raw/tls" there is TLS within TLS.
              auto secured = co_await (*clientTls)->handshakeOver(s, instance->connectionScope());
              EXPECT_TRUE(secured) << secured.error().text();
              if (!secured) break;
              // From here on the plain and the secured runs share the same code.
              s = *secured;
            }
            co_await writeAll(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
            // Reads to the end before closing, since closing first could throw away part of the
            // answer.
            auto [got, end] = co_await readToEnd(s);
            s->close();
            // The site closes its TCP connection without close_notify: over the client's own TLS
            // that end reads as a truncation, never as a clean end.
            const error_code cleanEnd = innerTls ? error_code(boost::asio::ssl::error::stream_truncated) : asio::error::eof;
            // A try counts only if both the bytes and the kind of end are right: a full answer
            // with the wrong end fails, and so does a short one with a clean end.
            if (got == expected && end == cleanEnd) {
              ++whole;
            } else {
              // Records the failure and goes on, so the output shows how many of the tries went
              // wrong and where each stopped.
              ADD_FAILURE() << "try " << i << ": " << got.size() << " of " << expected.size() << " bytes, end: " << end.message();
            }
          }
          co_await instance->close();
        }(), std::chrono::seconds(120));
        // Also catches a loop left early: a failed dial on the fourth of 25 tries leaves at most
        // 3.
        EXPECT_EQ(whole, tries);
      }
    }
  }
}

// A server given by name is looked up once, when its outbound starts (before any tunnel route
// exists), and its addresses are dialled from then on; a name that does not resolve fails the
// start with a clear error.
TEST_F(XrayPeer, ServerNamesAreResolvedWhenTheOutboundStarts) {
  // No serverName is given, so the address is the only place where this outbound holds the
  // server's name.
  std::string byName = outbound(ports_.rawTls, R"("network":"raw","security":"tls")");
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  auto instance = instanceWith(byName);
  ASSERT_TRUE(instance);
  pool_.run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_TRUE(s) << s.error().text();
    if (s) {
      EXPECT_TRUE(co_await exchangeWithEcho(*s, 10000));
    }
    co_await instance->close();
  }());

  // A label longer than 63 bytes: the lookup fails inside the resolver library, so no query
  // leaves the machine.
  const std::string badName = std::string(64, 'a') + ".test";
  std::string unknown = outbound(ports_.rawNone, R"("network":"raw")");
  unknown.replace(unknown.find("127.0.0.1"), 9, badName);
  auto config = loadConfig(R"({"outbounds":[)" + unknown + "]}");
  ASSERT_TRUE(config) << config.error().text();
  // Built by hand because startInstanceWith would count the expected failure of start() against
  // the test. Loading and creating must succeed, as the name is looked up only at the start.
  auto bad = Instance::create(pool_.executor(), *config);
  ASSERT_TRUE(bad) << bad.error().text();
  auto started = (*bad)->start();
  ASSERT_FALSE(started);
  // Only the beginning is fixed; what follows the last colon is the reason for the failed lookup.
  EXPECT_TRUE(started.error().text().starts_with("start outbound \"proxy\": vless: resolve " + badName + ": "))
      << started.error().text();
  // An instance whose start failed is still closed.
  pool_.run((*bad)->close());
}

// Both servers accept the connection, so it is the TLS handshake that fails. The first case asks
// for a name that the certificate does not carry; the second asks for "localhost" but meets a
// certificate from an authority the client does not know.
TEST_F(XrayPeer, TlsFailuresKeepTheirKind) {
  struct Case {
    const char* name;
    unsigned short port;
    const char* serverName;
    TlsFailure kind;
  };
  const Case cases[] = {
      {"wrong name", ports_.rawTls, "wrong.example", TlsFailure::hostNameMismatch},
      {"unknown authority", ports_.stranger, "localhost", TlsFailure::unknownAuthority},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith(outbound(c.port, std::string(R"("network":"raw","security":"tls","tlsSettings":{"serverName":")") +
                                                      c.serverName + R"("})"));
    ASSERT_TRUE(instance);
    pool_.run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_FALSE(s);
      if (!s) {
        // The kind must still be readable after the outbound has put its own "vless: dial" text in
        // front of the error.
        EXPECT_EQ(tlsFailureOf(s.error()), c.kind) << s.error().text();
        EXPECT_TRUE(s.error().text().starts_with("vless: dial 127.0.0.1:")) << s.error().text();
      }
      co_await instance->close();
    }());
  }
}

TEST_F(XrayPeer, DeadSilentAndWrongServersFailWithoutHanging) {
  // Nobody listens.
  const RefusingPort nobody;
  auto dead = instanceWith(outbound(nobody.port(), R"("network":"raw")"));
  // Accepts and says nothing: the TLS handshake runs into the handshake limit.
  asio::ip::tcp::acceptor silent(pool_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  InstanceOptions quick;
  // Short, so the test does not wait for the default limit. Only the instance facing the silent
  // server gets it.
  quick.handshakeTimeout = std::chrono::milliseconds(700);
  // Nothing ever calls accept on this port, yet the system completes the TCP connection from the
  // listen queue, so the client gets as far as its TLS handshake.
  auto mute = instanceWith(outbound(silent.local_endpoint().port(), R"("network":"raw","security":"tls","tlsSettings":{"serverName":"localhost"})"),
                           quick);
  // The inbound on this port serves "/ws", so the server answers the upgrade for any other path
  // with 404.
  auto wrongPath = instanceWith(outbound(ports_.wsNone, R"("network":"ws","wsSettings":{"path":"/elsewhere"})"));
  ASSERT_TRUE(dead && mute && wrongPath);
  pool_.run([&]() -> asio::awaitable<void> {
    // The dials run one after another, so each error belongs to exactly one server.
    auto a = co_await dial(dead, "proxy", echoTarget());
    EXPECT_FALSE(a);
    if (!a) {
      EXPECT_NE(a.error().text().find("refused"), std::string::npos) << a.error().text();
    }
    auto b = co_await dial(mute, "proxy", echoTarget());
    EXPECT_FALSE(b);
    if (!b) {
      EXPECT_NE(b.error().text().find("handshake timed out"), std::string::npos) << b.error().text();
    }
    auto c = co_await dial(wrongPath, "proxy", echoTarget());
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_NE(c.error().text().find("upgrade refused with HTTP status 404"), std::string::npos) << c.error().text();
    }
    co_await dead->close();
    co_await mute->close();
    co_await wrongPath->close();
  }());
  silent.close();
}

TEST_F(XrayPeer, ALyingServerEndsTheConnectionWithAClearError) {
  // Answers every request with an HTTP error instead of a VLESS response header.
  asio::ip::tcp::acceptor liar(pool_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // Serves a single connection and captures the acceptor by reference, so the acceptor must
  // outlive the accept.
  asio::co_spawn(liar.get_executor(), [&liar]() -> asio::awaitable<void> {
    auto [ec, s] = co_await liar.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char buf[256];
    // Waits for the client's first bytes, so that the lie comes as an answer to a request.
    co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::string lie = "HTTP/1.1 400 Bad Request\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(lie), asio::as_tuple(asio::use_awaitable));
    // Holds the socket open for 5 s, so the client has to judge the bytes it got and not a closed
    // connection.
    asio::steady_timer t(s.get_executor(), std::chrono::seconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  auto instance = instanceWith(outbound(liar.local_endpoint().port(), R"("network":"raw")"));
  // And a real server that does not know the user: it closes the connection.
  auto stranger = instanceWith(outbound(ports_.rawNone, R"("network":"raw")", "00000000-0000-4000-8000-000000000000"));
  ASSERT_TRUE(instance && stranger);
  pool_.run([&]() -> asio::awaitable<void> {
    // The dial succeeds even here, because the server's response is not examined until the first
    // read. That is why the error is expected there.
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_TRUE(s) << s.error().text();
    if (s) {
      co_await writeAll(**s, asio::buffer(std::string("hello")));
      char buf[64];
      auto r = co_await (*s)->readSome(asio::buffer(buf));
      EXPECT_EQ(r.ec, make_error_code(CoreErrc::badVlessResponse)) << r.ec.message();
      // Nothing of the false answer may reach the caller as data.
      EXPECT_EQ(r.bytes, 0u);
    }
    // Succeeds for the same reason: the refusal shows only once the client reads.
    auto t = co_await dial(stranger, "proxy", echoTarget());
    EXPECT_TRUE(t) << t.error().text();
    if (t) {
      co_await writeAll(**t, asio::buffer(std::string("hello")));
      char buf[64];
      auto r = co_await (*t)->readSome(asio::buffer(buf));
      EXPECT_TRUE(r.ec) << "the server refused the user; nothing may come back";
    }
    co_await instance->close();
    co_await stranger->close();
  }());
  liar.close();
}

// UDP flows go as VLESS command 2: each datagram framed, its boundaries kept.
TEST_F(XrayPeer, UdpDatagramsKeepTheirBoundaries) {
  UdpEchoServer udpEcho(pool_.executor());
  const std::string tls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  for (const auto& [name, port, stream] : {std::tuple<const char*, unsigned short, std::string>{"raw/none", ports_.rawNone, R"("network":"raw")"},
                                           {"ws/tls", ports_.wsTls, R"("network":"ws","wsSettings":{"path":"/ws"})" + tls}}) {
    SCOPED_TRACE(name);
    auto instance = instanceWith(outbound(port, stream));
    ASSERT_TRUE(instance);
    // The sizes go from small to large and back, so a lost boundary shows: 8000 and 3 run together
    // would arrive as 8003 bytes.
    EXPECT_TRUE(pool_.run(udpRoundTrips(instance, udpEcho.port(), {1, 1200, 8000, 3})));
    pool_.run(instance->close());
  }
}

// Debian's v2ray (an older, separate line of the reference core) as a second VLESS server.
class V2rayPeer : public XrayPeer {
 protected:
  // Hides the setup of XrayPeer, so the server of that suite is not started for these tests. When
  // the program is not installed it returns early, and SetUp deals with that for each test.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(QUILLON_V2RAY_PATH)) return;
    vdir_ = new TempDir();
    vca_ = new TestCa();
    if (!makeTestCa(vdir_->path(), *vca_)) return;
    ::setenv("SSL_CERT_FILE", vca_->caFile.c_str(), 1);
    const std::string tls = tlsBlock(vca_->serverCert, vca_->serverKey);
    // The callback gets the two ports, writes the configuration for them and returns the command
    // to run.
    vserver_ = startOnFreePorts(2, [&](const std::vector<unsigned short>& p) {
      vtcp_ = p[0];
      vws_ = p[1];
      // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
      // and closed before the command that reads it is returned.
      std::ofstream(vdir_->path() + "/v2ray.json")
          << R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbound(vtcp_, R"("network":"tcp")" + tls) + "," +
                 inbound(vws_, R"("network":"ws","wsSettings":{"path":"/ws"})" + tls) +
                 R"(],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
      return PeerCommand{QUILLON_V2RAY_PATH, {"-config", vdir_->path() + "/v2ray.json"}, vdir_->path() + "/v2ray.log"};
    });
    // Stays false on every early return above and when the process did not start.
    vready_ = vserver_ != nullptr;
  }
  static void TearDownTestSuite() {
    // The server goes first, while its directory and certificates still exist. The pointers are
    // null after an early return from the setup, and deleting null does nothing.
    vserver_.reset();
    delete vca_;
    delete vdir_;
  }
  // Replaces the inherited SetUp, so these tests depend on vready_ and not on the other suite's
  // state. The certificate variable is set again for each test because the environment belongs to
  // the whole process and another suite may have changed it.
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("v2ray", QUILLON_V2RAY_PATH);
    // vdir_ is checked because it stays null when the setup returned before creating it.
    ASSERT_TRUE(vready_) << "v2ray did not start; see its log in " << (vdir_ ? vdir_->path() : "?");
    ::setenv("SSL_CERT_FILE", vca_->caFile.c_str(), 1);
  }
  // Static, as the setup and teardown of a suite are static and the server is shared by its tests.
  // The names differ from those of the base class, whose own state stays untouched.
  static inline TempDir* vdir_ = nullptr;
  static inline TestCa* vca_ = nullptr;
  static inline std::unique_ptr<PeerProcess> vserver_;
  static inline unsigned short vtcp_ = 0, vws_ = 0;
  static inline bool vready_ = false;
};

// Uses the outbound, instance and echo helpers inherited from XrayPeer; only the ports belong to
// the second server.
TEST_F(V2rayPeer, TcpAndWebSocketWithTlsCarryBulkData) {
  const std::string tls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  for (const auto& [name, port, stream] : {std::tuple<const char*, unsigned short, std::string>{"tcp/tls", vtcp_, R"("network":"tcp")" + tls},
                                           {"ws/tls", vws_, R"("network":"ws","wsSettings":{"path":"/ws"})" + tls}}) {
    SCOPED_TRACE(name);
    auto instance = instanceWith(outbound(port, stream));
    ASSERT_TRUE(instance);
    pool_.run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        // 2 MiB, or 2097152 bytes, half of what the other server's transports carry.
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 2 * 1024 * 1024));
      }
      co_await instance->close();
    }());
  }
}

}  // namespace
}  // namespace quillon::core
