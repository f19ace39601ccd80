// The xhttp transport against xhttp servers of the reference proxy core on loopback: every
// mode over cleartext HTTP/1.1, TLS with HTTP/2 and TLS with HTTP/1.1, bulk data both ways;
// servers that refuse the mode, the path or an upload, one that resets mid-stream; and the
// reuse of HTTP/2 connections across sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>

#include "base64url.h"
#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/config/outbound_config.h"
#include "core/config/uuid.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/outbound/vless_header.h"
#include "core/outbound/vless_stream.h"
#include "core/security/tls.h"
#include "core/transport/tcp_dial.h"
#include "core/transport/xhttp/xhttp_transport.h"
#include "instance_support.h"
#include "peer_process.h"
#include "reference_server.h"
#include "reference_suite.h"
#include "test_ca.h"
#include "test_support.h"
#include "xhttp_fake_server.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

struct Ports {
  unsigned short autoNone, autoTls, packetOnly, streamUpOnly, streamOneOnly, site, autoReality;
};


std::string xhttpInbound(unsigned short port, const std::string& mode, const std::string& security) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
         R"("}],"decryption":"none"},"streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/xh","mode":")" + mode +
         "\"}" + security + "}}";
}

// REALITY borrows the handshake of a site: here the reference's TLS-terminating tunnel with a
// test-CA certificate, in front of a server that keeps the connection and waits. (Behind a site
// that drops the connection, or answers like an HTTP server, the first REALITY session after
// the server starts fails.)
std::string serverConfig(const Ports& p, const TestCa& ca, const std::string& privateKey, unsigned short backend) {
  std::string tls = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + ca.serverCert +
                    R"(","keyFile":")" + ca.serverKey + R"("}]})";
  std::string site = R"({"listen":"127.0.0.1","port":)" + std::to_string(p.site) +
                     R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(backend) +
                     R"(,"network":"tcp"},"streamSettings":{"network":"raw")" +
                     tls + "}}";
  std::string reality = R"(,"security":"reality","realitySettings":{"target":"127.0.0.1:)" + std::to_string(p.site) +
                        R"(","serverNames":["localhost"],"privateKey":")" + privateKey + R"(","shortIds":[""]})";
  std::string inbounds = xhttpInbound(p.autoNone, "auto", "") + "," + xhttpInbound(p.autoTls, "auto", tls) + "," +
                         xhttpInbound(p.packetOnly, "packet-up", "") + "," + xhttpInbound(p.streamUpOnly, "stream-up", "") +
                         "," + xhttpInbound(p.streamOneOnly, "stream-one", "") + "," + site + "," +
                         xhttpInbound(p.autoReality, "auto", reality);
  return R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbounds + R"(],
    "outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"freedom","tag":"direct",
      "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8","::1/128"]}]}}],
    "routing":{"rules":[{"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct"}]}})";
}

class XhttpPeer : public ReferenceSuite<XhttpPeer> {
 protected:
  static void SetUpTestSuite() {
    if (!prepareSuite()) return;
    auto keys = crypto::x25519Generate();
    password_ = base64UrlEncode(keys.publicKey);
    sitePool_ = new IoPool(1);
    siteBackend_ = new EchoServer(sitePool_->executor());
    server_ = startReferenceServer(dir_->path(), 7, [&](const std::vector<unsigned short>& p) {
      ports_ = {p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
      return serverConfig(ports_, *ca_, base64UrlEncode(keys.privateKey), siteBackend_->port());
    });
    if (!server_) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete siteBackend_;
    delete sitePool_;
    siteBackend_ = nullptr;
    sitePool_ = nullptr;
    // The server's side of a failure goes with it.
    if (dir_ && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::ifstream log(dir_->path() + "/xray.log");
      std::cerr << "reference server log:\n" << log.rdbuf();
    }
    releaseSuite();
  }

  static std::string outbound(unsigned short port, const std::string& stream) {
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},"streamSettings":{)" + stream + "}}";
  }

  InstancePtr instanceWith(const std::string& outboundJson) { return startInstanceWith(pool_.executor(), outboundJson); }

  std::string echoTarget() const { return "tcp:127.0.0.1:" + std::to_string(echo_.port()); }

  // Dials the echo through a fresh instance whose outbound reaches `port` with `stream`, hands
  // the instance and the dial's result to `body`, and closes the instance.
  template <class Body>
  void throughSession(unsigned short port, const std::string& stream, Body body,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto instance = instanceWith(outbound(port, stream));
    ASSERT_TRUE(instance);
    pool_.run([&]() -> asio::awaitable<void> {
      Result<StreamPtr> s = co_await dial(instance, "proxy", echoTarget());
      co_await body(instance, s);
      co_await instance->close();
    }(), limit);
  }

  static inline Ports ports_{};
  static inline std::string password_;
  static inline IoPool* sitePool_ = nullptr;
  static inline EchoServer* siteBackend_ = nullptr;

  IoPool pool_{2};
  EchoServer echo_{pool_.executor()};
};

const std::string kTls = R"(,"security":"tls","tlsSettings":{"serverName":"localhost")";

std::string realityClient(const std::string& password) {
  return R"(,"security":"reality","realitySettings":{"serverName":"localhost","password":")" + password + R"(","shortId":""})";
}

std::string xhttpStream(const std::string& settings, const std::string& security = "") {
  return R"("network":"xhttp","xhttpSettings":)" + settings + security;
}

TEST_F(XhttpPeer, EveryModeOverEveryHttpVersionCarriesBulkDataBothWays) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
  };
  const Case cases[] = {
      {"none/auto: packet-up over HTTP/1.1", ports_.autoNone, xhttpStream(R"({"path":"/xh"})")},
      {"none/packet-up, small posts", ports_.packetOnly,
       xhttpStream(R"({"path":"/xh","mode":"packet-up","scMaxEachPostBytes":65536,"scMinPostsIntervalMs":5})")},
      {"none/stream-up over HTTP/1.1", ports_.streamUpOnly, xhttpStream(R"({"path":"/xh","mode":"stream-up"})")},
      {"none/stream-one over HTTP/1.1", ports_.streamOneOnly, xhttpStream(R"({"path":"/xh","mode":"stream-one"})")},
      {"tls/auto: packet-up over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh"})", kTls + "}")},
      {"tls/stream-up over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh","mode":"stream-up"})", kTls + "}")},
      {"tls/stream-one over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh","mode":"stream-one"})", kTls + "}")},
      {"tls/packet-up over HTTP/1.1", ports_.autoTls,
       xhttpStream(R"({"path":"/xh","mode":"packet-up"})", kTls + R"(,"alpn":["http/1.1"]})")},
      {"tls/stream-one over HTTP/1.1", ports_.autoTls,
       xhttpStream(R"({"path":"/xh","mode":"stream-one"})", kTls + R"(,"alpn":["http/1.1"]})")},
      {"reality/auto: stream-one over HTTP/2", ports_.autoReality, xhttpStream(R"({"path":"/xh"})", realityClient(password_))},
      {"reality/stream-up over HTTP/2", ports_.autoReality,
       xhttpStream(R"({"path":"/xh","mode":"stream-up"})", realityClient(password_))},
      {"reality/packet-up over HTTP/2", ports_.autoReality,
       xhttpStream(R"({"path":"/xh","mode":"packet-up"})", realityClient(password_))},
      // The reference keeps sessions per listener: both paths lead to one, by different ways.
      {"downloadSettings: uploads over HTTP/2, the download over HTTP/1.1 on its own", ports_.autoTls,
       xhttpStream(R"({"path":"/xh","downloadSettings":{"address":"localhost","port":)" + std::to_string(ports_.autoTls) +
                   R"(,"network":"xhttp","xhttpSettings":{"path":"/xh?way=down"})" + kTls + R"(,"alpn":["http/1.1"]}}})",
                   kTls + "}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throughSession(c.port, c.stream, [&](InstancePtr instance, Result<StreamPtr>& s) -> asio::awaitable<void> {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
      if (!s) co_return;
      EXPECT_TRUE(co_await exchangeWithEcho(*s, 3 * 1024 * 1024)) << c.name;
      (*s)->close();
      auto t = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(t) << c.name << ": " << t.error().text();
      if (t) {
        EXPECT_TRUE(co_await exchangeWithEcho(*t, 1000)) << c.name;
      }
    }, std::chrono::seconds(120));
  }
}

// The client is done sending and still reads the whole answer. A streamed upload ends its
// request body, which reaches the target as the end of the uplink, so the echo ends too;
// packet-up has no way to say so, but its download must outlive the end of the uploads.
TEST_F(XhttpPeer, TheEndOfTheUplinkLeavesTheDownlinkRunning) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
    bool endReachesTarget;
  };
  const Case cases[] = {
      {"packet-up over HTTP/1.1", ports_.autoNone, xhttpStream(R"({"path":"/xh"})"), false},
      {"packet-up over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh"})", kTls + "}"), false},
      {"stream-up over HTTP/1.1", ports_.autoNone, xhttpStream(R"({"path":"/xh","mode":"stream-up"})"), true},
      {"stream-up over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh","mode":"stream-up"})", kTls + "}"), true},
      {"stream-one over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/xh","mode":"stream-one"})", kTls + "}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throughSession(c.port, c.stream, [&](InstancePtr, Result<StreamPtr>& s) -> asio::awaitable<void> {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
      if (s) {
        std::string sent(100000, 'h');
        co_await writeAll(**s, asio::buffer(sent));
        auto shut = co_await (*s)->shutdownWrite();
        EXPECT_FALSE(shut) << c.name << ": " << shut.message();
        std::string got;
        char buf[8192];
        error_code end;
        while (!end && got.size() < (c.endReachesTarget ? sent.size() + 1 : sent.size())) {
          auto r = co_await (*s)->readSome(asio::buffer(buf));
          got.append(buf, r.bytes);
          end = r.ec;
        }
        EXPECT_EQ(got.size(), sent.size()) << c.name;
        if (c.endReachesTarget) EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
        (*s)->close();
      }
    });
  }
}

TEST_F(XhttpPeer, ServersThatRefuseTheModeOrPathFailTheDialWithTheirStatus) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
    std::string error;
  };
  const RefusingPort nobody;
  const Case cases[] = {
      {"stream-one to a packet-up server", ports_.packetOnly, xhttpStream(R"({"path":"/xh","mode":"stream-one"})"),
       "xhttp request: server answered HTTP status 400"},
      {"another path", ports_.autoNone, xhttpStream(R"({"path":"/elsewhere"})"),
       "xhttp download: server answered HTTP status 404"},
      {"a download server that is not there", ports_.autoNone,
       xhttpStream(R"({"path":"/xh","downloadSettings":{"address":"127.0.0.1","port":)" + std::to_string(nobody.port()) +
                   R"(,"network":"xhttp"}})"),
       "refused"},
      {"another path over HTTP/2", ports_.autoTls, xhttpStream(R"({"path":"/elsewhere","mode":"stream-one"})", kTls + "}"),
       "xhttp request: server answered HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throughSession(c.port, c.stream, [&](InstancePtr, Result<StreamPtr>& s) -> asio::awaitable<void> {
      EXPECT_FALSE(s) << c.name;
      if (!s) {
        EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
      }
      co_return;
    });
  }
}

// Writes `total` bytes in the background and reads until the stream ends; how it ended.
asio::awaitable<error_code> endOfEcho(StreamPtr s, std::size_t total) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [s, total]() -> asio::awaitable<void> {
    std::vector<unsigned char> chunk(64 * 1024, 'u');
    for (std::size_t at = 0; at < total; at += chunk.size()) {
      auto w = co_await writeAll(*s, asio::buffer(chunk));
      if (w.ec) co_return;
    }
  }, asio::detached);
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->readSome(asio::buffer(buf));
    if (r.ec) co_return r.ec;
  }
}

// The download opens fine but the uploads are refused: the session ends with an error
// instead of hanging or ending as if the data had arrived.
TEST_F(XhttpPeer, RefusedUploadsEndTheSessionWithAnError) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
  };
  const Case cases[] = {
      {"stream-up to a packet-up server", ports_.packetOnly, xhttpStream(R"({"path":"/xh","mode":"stream-up"})")},
      // The reference answers the download of a mode it refuses with 200; the uploads get 400.
      {"packet-up to a stream-one server", ports_.streamOneOnly, xhttpStream(R"({"path":"/xh","mode":"packet-up"})")},
      {"posts above the server's limit", ports_.autoNone,
       // The long gap lets well over the server's 1000000 bytes gather for one post, however slow the build.
       xhttpStream(R"({"path":"/xh","scMaxEachPostBytes":3000000,"scMinPostsIntervalMs":1000})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throughSession(c.port, c.stream, [&](InstancePtr, Result<StreamPtr>& s) -> asio::awaitable<void> {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
      if (s) {
        auto end = co_await endOfEcho(*s, 6 * 1024 * 1024);
        EXPECT_NE(end, asio::error::eof) << c.name;
      }
    });
  }
}

TEST_F(XhttpPeer, AResetInTheMiddleOfTheDownloadIsAnErrorNotAnEnd) {
  // The VLESS response header (version 0, no addons), then two bytes of payload.
  FakeXhttpServer fake(pool_.executor(), std::string("\0\0hi", 4), true);
  auto instance = instanceWith(outbound(fake.port(), xhttpStream(R"({"path":"/xh"})")));
  ASSERT_TRUE(instance);
  pool_.run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_TRUE(s) << s.error().text();
    if (s) {
      co_await writeAll(**s, asio::buffer(std::string("ping")));
      char buf[64];
      std::string got;
      error_code end;
      while (!end) {
        auto r = co_await (*s)->readSome(asio::buffer(buf));
        got.append(buf, r.bytes);
        end = r.ec;
      }
      EXPECT_EQ(got, "hi");
      EXPECT_NE(end, asio::error::eof) << end.message();
    }
    co_await instance->close();
  }());
}

// What a packet-up session sends, as a server of the test's own sees it: the download first,
// then numbered uploads no larger than the configured size, started at least the configured
// gap apart, every request with its padding, the configured headers and the plain host.
TEST_F(XhttpPeer, PacketUpRequestsAsTheServerSeesThem) {
  FakeXhttpServer fake(pool_.executor(), std::string("\0\0", 2), false);
  auto instance = instanceWith(outbound(fake.port(), xhttpStream(R"({"path":"/base?tok=1","scMaxEachPostBytes":65536,
      "scMinPostsIntervalMs":40,"xPaddingBytes":"200-300","headers":{"X-Test":"1"}})")));
  ASSERT_TRUE(instance);
  const std::size_t payload = 500000;
  const std::size_t header = 26;  // the VLESS request header for an IPv4 destination
  std::size_t uploaded = 0;
  pool_.run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    std::string data(payload, 'p');
    co_await writeAll(**s, asio::buffer(data));
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && uploaded < payload + header; ++i) {
      wait.expires_after(std::chrono::milliseconds(50));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      uploaded = 0;
      for (const auto& r : fake.requests()) uploaded += r.bodySize;
    }
    (*s)->close();
    co_await instance->close();
  }(), std::chrono::seconds(30));
  auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(uploaded, payload + header);
  const auto& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  std::regex download("/base/([0-9a-f-]{36})\\?tok=1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(get.path, m, download)) << get.path;
  const std::string session = m[1];
  std::regex padding("http://127\\.0\\.0\\.1/base/\\?x_padding=(X+)");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("Host"), "127.0.0.1");
    EXPECT_EQ(r.header("X-Test"), "1");
    EXPECT_NE(r.header("User-Agent").find("Chrome/"), std::string::npos);
    EXPECT_EQ(r.header("Content-Type"), "");
    std::smatch p;
    std::string referer = r.header("Referer");
    ASSERT_TRUE(std::regex_match(referer, p, padding)) << referer;
    EXPECT_GE(p[1].length(), 200);
    EXPECT_LT(p[1].length(), 300);
    if (i == 0) continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/base/" + session + "/" + std::to_string(i - 1) + "?tok=1");
    EXPECT_GT(r.bodySize, 0u);
    EXPECT_LE(r.bodySize, 65536u);
  }
  // Posts start 40 ms apart at least. Measured over all of them, since a busy test server
  // notices one request later than another.
  const auto posts = static_cast<int>(requests.size()) - 1;
  if (posts >= 2)
    EXPECT_GE(requests.back().arrived - requests[1].arrived, std::chrono::milliseconds(40 * (posts - 1) - 10));
}

// Sessions straight on the transport, to see how many HTTP/2 connections carry them.
asio::awaitable<Result<StreamPtr>> openTls(std::shared_ptr<TlsClient> tls, std::uint16_t port, CancelScopePtr scope) {
  std::string host = "127.0.0.1";
  SocketPolicy policy;
  auto socket = co_await dialTcp(host, port, policy, scope);
  if (!socket) co_return socket.error();
  auto secured = co_await tls->handshake(std::move(*socket), scope);
  co_return secured;
}

TEST_F(XhttpPeer, Http2ConnectionsAreSharedBySessionsWithinTheXmuxLimits) {
  struct Case {
    const char* name;
    std::string xmux;
    std::size_t connections;
  };
  const Case cases[] = {
      {"defaults: at most three connections", "", 3},
      {"eight sessions per connection", R"(,"xmux":{"maxConcurrency":8})", 1},
      {"one session per connection", R"(,"xmux":{"maxConcurrency":1})", 5},
  };
  auto user = parseUserId(kUser);
  ASSERT_TRUE(user);
  auto destination = parseDestination(echoTarget());
  ASSERT_TRUE(destination);
  for (const auto& c : cases) {
    for (const char* mode : {"packet-up", "stream-one"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      auto parsed = json::parse("{" + xhttpStream(R"({"path":"/xh","mode":")" + std::string(mode) + "\"" + c.xmux + "}",
                                                  kTls + "}") + "}", "stream");
      ASSERT_TRUE(parsed);
      auto config = readStreamConfig(*parsed);
      ASSERT_TRUE(config) << config.error().text();
      auto transport = xhttp::Transport::create(*config, "127.0.0.1");
      ASSERT_TRUE(transport);
      auto tls = TlsClient::create("localhost", {"h2", "http/1.1"});
      ASSERT_TRUE(tls);
      auto life = CancelScope::make();
      xhttp::ConnectionOpener opener = [tls = *tls, port = ports_.autoTls](CancelScopePtr scope) {
        return openTls(tls, port, scope);
      };
      pool_.run([&]() -> asio::awaitable<void> {
        std::vector<StreamPtr> sessions;
        for (int i = 0; i < 5; ++i) {
          auto s = co_await (*transport)->open(opener, life->child(), life);
          EXPECT_TRUE(s) << s.error().text();
          if (!s) co_return;
          auto header = encodeVlessRequest(*user, VlessCommand::tcp, *destination);
          sessions.push_back(std::make_shared<VlessStream>(*s, std::move(*header)));
        }
        EXPECT_EQ((*transport)->pooledConnections(), c.connections);
        for (auto& s : sessions) EXPECT_TRUE(co_await exchangeWithEcho(s, 200 * 1024));
        for (auto& s : sessions) s->close();
      }(), std::chrono::seconds(60));
      life->cancel();
    }
  }
}

}  // namespace
}  // namespace quillon::core
