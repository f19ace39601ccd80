// Vision against the reference server on loopback, over raw TLS, raw REALITY and VLESS
// encryption (over raw TCP and over WebSocket): bulk data both
// ways to a plain echo (padding ends, everything stays inside the outer layer) and through an
// inner TLS 1.3 connection (both directions go direct: the server logs our direct command, its
// own and its raw copy) or inner TLS 1.2 (never direct); UDP as XUDP; UDP to port 443 refused
// unless the flow allows it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base64url.h"
#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/security/tls.h"
#include "core/stream/pipe.h"
#include "instance_support.h"
#include "lab_process.h"
#include "peer_process.h"
#include "reference_server.h"
#include "reference_suite.h"
#include "test_ca.h"
#include "test_support.h"
#include "tls_echo_server.h"
#include "udp_round_trips.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

struct Ports {
  unsigned short tls, site, reality, encrypted, encryptedWs;
};

class VisionPeer : public ReferenceSuite<VisionPeer> {
 protected:
  static void SetUpTestSuite() {
    if (!prepareSuite()) return;
    auto keys = crypto::x25519Generate();
    password_ = base64UrlEncode(keys.publicKey);
    auto encryptionKeys = crypto::x25519Generate();
    encryptionPassword_ = base64UrlEncode(encryptionKeys.publicKey);
    pool_ = new IoPool(2);
    echo_ = new EchoServer(pool_->executor());
    tls13_ = new vision::test::TlsEchoServer(pool_->executor(), ca_->serverCert, ca_->serverKey, TLS1_3_VERSION);
    tls12_ = new vision::test::TlsEchoServer(pool_->executor(), ca_->serverCert, ca_->serverKey, TLS1_2_VERSION);
    server_ = startReferenceServer(dir_->path(), 5, [&](const std::vector<unsigned short>& p) {
      ports_ = {p[0], p[1], p[2], p[3], p[4]};
      return serverConfig(base64UrlEncode(keys.privateKey), base64UrlEncode(encryptionKeys.privateKey));
    });
    if (!server_) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete tls12_;
    delete tls13_;
    delete echo_;
    delete pool_;
    releaseSuite();
  }

  static std::string serverConfig(const std::string& privateKey, const std::string& decryptionKey) {
    const std::string tls = R"("tlsSettings":{"certificates":[{"certificateFile":")" + ca_->serverCert +
                            R"(","keyFile":")" + ca_->serverKey + R"("}]})";
    const std::string clients = R"("settings":{"clients":[{"id":")" + std::string(kUser) +
                                R"(","flow":"xtls-rprx-vision"}],"decryption":"none"})";
    const std::string encryptedClients = R"("settings":{"clients":[{"id":")" + std::string(kUser) +
                                         R"(","flow":"xtls-rprx-vision"}],"decryption":"mlkem768x25519plus.native.600s.)" +
                                         decryptionKey + R"("})";
    auto at = [](unsigned short port) { return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + ","; };
    return R"({"log":{"loglevel":"debug"},"inbounds":[)" +
           at(ports_.tls) + R"("protocol":"vless",)" + clients + R"(,"streamSettings":{"network":"raw","security":"tls",)" + tls + "}}," +
           // REALITY's target: a TLS 1.3 site of the test's own in front of the echo.
           at(ports_.site) + R"("protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(echo_->port()) +
           R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls",)" + tls + "}}," +
           at(ports_.reality) + R"("protocol":"vless",)" + clients +
           R"(,"streamSettings":{"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)" +
           std::to_string(ports_.site) + R"(","serverNames":["localhost"],"privateKey":")" + privateKey + R"(","shortIds":[""]}}},)" +
           // VLESS encryption beneath Vision, over raw TCP and over WebSocket.
           at(ports_.encrypted) + R"("protocol":"vless",)" + encryptedClients + R"(,"streamSettings":{"network":"raw"}},)" +
           at(ports_.encryptedWs) + R"("protocol":"vless",)" + encryptedClients +
           R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}],
      "outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"freedom","tag":"direct",
        "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8","::1/128"]}]}}],
      "routing":{"rules":[{"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct"}]}})";
  }

  struct Server {
    const char* name;
    unsigned short port;
    std::string stream;
    std::string encryption = "none";
  };
  static std::vector<Server> servers() {
    return {{"raw/tls", ports_.tls, R"({"network":"raw","security":"tls","tlsSettings":{"serverName":"localhost"}})"},
            {"raw/reality", ports_.reality,
             R"({"network":"raw","security":"reality","realitySettings":{"serverName":"localhost","password":")" + password_ + R"("}})"},
            {"raw/encryption", ports_.encrypted, R"({"network":"raw"})", "mlkem768x25519plus.native.0rtt." + encryptionPassword_},
            {"ws/encryption", ports_.encryptedWs, R"({"network":"ws","wsSettings":{"path":"/ws"}})",
             "mlkem768x25519plus.native.0rtt." + encryptionPassword_}};
  }

  static std::string outbound(const Server& server, const std::string& flow = "xtls-rprx-vision") {
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(server.port) +
           R"(,"users":[{"id":")" + kUser + R"(","flow":")" + flow + R"(","encryption":")" + server.encryption + R"("}]}]},"streamSettings":)" +
           server.stream + "}";
  }

  InstancePtr instanceWith(const std::string& outboundJson) { return startInstanceWith(pool_->executor(), outboundJson); }

  static std::vector<std::string> logLines() {
    std::ifstream log(dir_->path() + "/xray.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // What the server logged (from line `from` on) about its VLESS connections to `port`: our
  // direct command on the uplink, its own on the downlink, and its raw copy.
  struct ServerView {
    bool uplinkDirect = false, downlinkDirect = false, rawCopy = false;
    int connections = 0;
  };
  static ServerView serverView(std::size_t from, std::uint16_t port) {
    auto lines = logLines();
    std::vector<std::string> sessions;
    const std::string request = "proxy/vless/inbound: received request for tcp:127.0.0.1:" + std::to_string(port);
    for (std::size_t i = from; i < lines.size(); ++i) {
      auto at = lines[i].find("] [");
      if (at == std::string::npos || !lines[i].ends_with(request)) continue;
      auto end = lines[i].find(']', at + 3);
      sessions.push_back(lines[i].substr(at + 1, end - at));  // "[id]"
    }
    ServerView v;
    v.connections = static_cast<int>(sessions.size());
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto& l = lines[i];
      bool ours = false;
      for (const auto& id : sessions) ours = ours || l.find(id) != std::string::npos;
      if (!ours) continue;
      if (l.find("Xtls Unpadding new block") != std::string::npos && l.ends_with("command 2")) v.uplinkDirect = true;
      if (l.find("XtlsPadding ") != std::string::npos && l.ends_with(" 2")) v.downlinkDirect = true;
      if (l.find("CopyRawConn") != std::string::npos) v.rawCopy = true;
    }
    return v;
  }

  static inline IoPool* pool_ = nullptr;
  static inline EchoServer* echo_ = nullptr;
  static inline vision::test::TlsEchoServer* tls13_ = nullptr;
  static inline vision::test::TlsEchoServer* tls12_ = nullptr;
  static inline Ports ports_{};
  static inline std::string password_;
  static inline std::string encryptionPassword_;
};

TEST_F(VisionPeer, BulkDataBothWaysDirectOnlyForInnerTls13) {
  struct Target {
    const char* name;
    std::uint16_t port;
    bool innerTls;
    bool direct;
  };
  const Target targets[] = {
      {"plain echo", echo_->port(), false, false},
      {"inner TLS 1.3", tls13_->port(), true, true},
      {"inner TLS 1.2", tls12_->port(), true, false},
  };
  for (const auto& server : servers()) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(server.name) + ", " + target.name);
      auto instance = instanceWith(outbound(server));
      ASSERT_TRUE(instance);
      const auto before = logLines().size();
      pool_->run([&]() -> asio::awaitable<void> {
        auto s = co_await dial(instance, "proxy", "tcp:127.0.0.1:" + std::to_string(target.port));
        EXPECT_TRUE(s) << s.error().text();
        if (!s) co_return;
        StreamPtr carried = *s;
        if (target.innerTls) {
          auto client = TlsClient::create("localhost", {});
          auto scope = CancelScope::make();
          auto inner = co_await (*client)->handshakeOver(carried, scope);
          EXPECT_TRUE(inner) << inner.error().text();
          if (!inner) co_return;
          carried = *inner;
          // A short request and its answer first, as HTTPS goes: each is one record, which
          // is what ends padding (on the server's side too, whose reads of a bulk answer may
          // cut its records).
          std::string hello(100, 'q');
          co_await writeAll(*carried, asio::buffer(hello));
          std::string back(100, 0);
          auto r = co_await readExactly(*carried, asio::buffer(back));
          EXPECT_FALSE(r.ec);
          EXPECT_EQ(back, hello);
        }
        bool same = co_await exchangeWithEcho(carried, 8 * 1024 * 1024);
        EXPECT_TRUE(same);
        carried->close();
        co_await instance->close();
      }(), std::chrono::seconds(60));
      // The server's log may trail the data: wait until it shows the connection and, where it
      // must, the direct copy.
      ServerView v;
      waitFor([&] {
        v = serverView(before, target.port);
        return v.connections >= 1 && (!target.direct || (v.uplinkDirect && v.downlinkDirect && v.rawCopy));
      }, 20000);
      EXPECT_EQ(v.connections, 1);
      EXPECT_EQ(v.uplinkDirect, target.direct);
      EXPECT_EQ(v.downlinkDirect, target.direct);
      // (The server copies some connections that are not direct raw too, over WebSocket.)
      if (target.direct) {
        EXPECT_TRUE(v.rawCopy);
      }
    }
  }
}

// The end of our uplink after direct copy goes to the server as the end of the raw TCP stream,
// not as an outer TLS close_notify, which would land inside the inner TLS: the target sees its
// TLS end cleanly. (The reference server may then end the connection with an alert of the
// outer TLS, which the inner TLS can only read as garbage, so the client's own end is not
// checked.) Without direct copy, the end goes through the outer layer and the plain echo's
// answer still comes whole. WebSocket carries no half close; the reference REALITY server
// closes both ways on the outer close_notify, so REALITY is checked with direct copy only.
TEST_F(VisionPeer, HalfCloseReachesTheTargetCleanly) {
  for (const auto& server : servers()) {
    if (server.stream.find("\"ws\"") != std::string::npos) continue;
    const bool reality = server.stream.find("reality") != std::string::npos;
    for (bool innerTls : {false, true}) {
      if (reality && !innerTls) continue;
      SCOPED_TRACE(std::string(server.name) + (innerTls ? ", inner TLS 1.3" : ", plain echo"));
      auto instance = instanceWith(outbound(server));
      ASSERT_TRUE(instance);
      const int cleanBefore = tls13_->cleanEnds(), brokenBefore = tls13_->brokenEnds();
      const std::uint16_t port = innerTls ? tls13_->port() : echo_->port();
      const std::string name = std::string(server.name) + (innerTls ? ", inner TLS" : "");
      pool_->run([&]() -> asio::awaitable<void> {
        auto s = co_await dial(instance, "proxy", "tcp:127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(s) << s.error().text();
        if (!s) co_return;
        StreamPtr outer = *s;
        StreamPtr carried = outer;
        if (innerTls) {
          auto client = TlsClient::create("localhost", {});
          auto inner = co_await (*client)->handshakeOver(outer, CancelScope::make());
          EXPECT_TRUE(inner) << inner.error().text();
          if (!inner) co_return;
          carried = *inner;
        }
        std::string sent(100000, 'h');
        co_await writeAll(*carried, asio::buffer(sent));
        if (innerTls) {
          // The answer first (direct copy needs its first record), then the uplink ends
          // beneath the inner TLS.
          std::string first(sent.size(), 0);
          auto r = co_await readExactly(*carried, asio::buffer(first));
          EXPECT_FALSE(r.ec) << name << ": " << r.ec.message();
          EXPECT_EQ(first, sent) << name;
        }
        auto ec = co_await outer->shutdownWrite();
        EXPECT_FALSE(ec) << name << ": " << ec.message();
        std::string got;
        char buf[8192];
        error_code end;
        for (;;) {
          auto r = co_await carried->readSome(asio::buffer(buf));
          got.append(buf, r.bytes);
          if (r.ec) {
            end = r.ec;
            break;
          }
        }
        if (!innerTls) {
          EXPECT_EQ(end, asio::error::eof) << name << ": " << end.message();
          EXPECT_EQ(got.size(), sent.size()) << name;
          EXPECT_TRUE(got == sent) << name;
        }
        carried->close();
        co_await instance->close();
      }(), std::chrono::seconds(30));
      if (innerTls) {
        // The target counts the end on its own thread, which may come after our side is done.
        waitFor([&] { return tls13_->cleanEnds() != cleanBefore || tls13_->brokenEnds() != brokenBefore; }, 20000);
        EXPECT_EQ(tls13_->cleanEnds(), cleanBefore + 1);
        EXPECT_EQ(tls13_->brokenEnds(), brokenBefore);
      }
    }
  }
}

// Datagrams through a Vision outbound go as XUDP in a mux connection; each keeps its size.
TEST_F(VisionPeer, UdpGoesAsXudp) {
  UdpEchoServer udpEcho(pool_->executor());
  for (const auto& server : servers()) {
    SCOPED_TRACE(server.name);
    auto instance = instanceWith(outbound(server));
    ASSERT_TRUE(instance);
    EXPECT_TRUE(pool_->run(udpRoundTrips(instance, udpEcho.port(), {1, 1200, 7000, 3, 7526, 500})));
    pool_->run(instance->close());
  }
}

TEST_F(VisionPeer, UdpToPort443IsRefusedUnlessTheFlowAllowsIt) {
  const auto server = servers().front();
  struct Case {
    const char* flow;
    bool refused;
  };
  for (const Case& c : {Case{"xtls-rprx-vision", true}, Case{"xtls-rprx-vision-udp443", false}}) {
    SCOPED_TRACE(c.flow);
    auto instance = instanceWith(outbound(server, c.flow));
    ASSERT_TRUE(instance);
    auto p = makePipe();
    auto outcome = std::make_shared<std::promise<Status>>();
    auto link = Link::ofPackets(std::make_shared<FramedPackets>(p.far), [outcome](const Status& s) { outcome->set_value(s); });
    Context context{"", Destination{Network::udp, "127.0.0.1", 443}, nullptr};
    ASSERT_TRUE(instance->dispatchTo("proxy", context, link));
    auto f = outcome->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto status = f.get();
    EXPECT_EQ(!status, c.refused);
    if (!status) {
      EXPECT_EQ(status.error().text(), "vless: XTLS rejected UDP/443 traffic");
    }
    p.near->close();
    pool_->run(instance->close());
  }
}

// OpenSSL's own TLS client ("unsafe": no browser shape) cannot step aside for direct copy, so a
// Vision connection over it is refused before anything is sent, rather than broken later.
TEST_F(VisionPeer, AnOuterLayerWithoutDirectCopyIsRefused) {
  Server plainTls{"raw/tls unsafe", ports_.tls,
                  R"({"network":"raw","security":"tls","tlsSettings":{"serverName":"localhost","fingerprint":"unsafe"}})"};
  auto instance = instanceWith(outbound(plainTls));
  ASSERT_TRUE(instance);
  pool_->run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", "tcp:127.0.0.1:" + std::to_string(echo_->port()));
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().text(), "vless: XTLS only supports TLS and REALITY directly for now");
    }
    co_await instance->close();
  }());
}

}  // namespace
}  // namespace quillon::core
