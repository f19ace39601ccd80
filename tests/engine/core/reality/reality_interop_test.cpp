// REALITY against the reference server on loopback, with a target site of the test's own (the
// reference's TLS-terminating tunnel with a test-CA certificate, in front of a server that
// keeps every byte it is sent): bulk VLESS data both ways when the server knows us; when it
// does not, the dial fails cleanly and nothing of the proxy reaches the site.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/security/reality/reality_client.h"
#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/fingerprint.h"
#include "core/security/tls.h"
#include "base64url.h"
#include "peer_process.h"
#include "reference_server.h"
#include "support/require.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr unsigned char kUserBytes[16] = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                                          0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};

// Behind the target site: keeps whatever arrives on any connection and never answers.
class KeepingServer {
 public:
  explicit KeepingServer(asio::any_io_executor ex)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), kept_(std::make_shared<Kept>()) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  ~KeepingServer() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() const {
    std::lock_guard hold(kept_->mu);
    return kept_->bytes;
  }
  void forget() {
    std::lock_guard hold(kept_->mu);
    kept_->bytes.clear();
  }

 private:
  struct Kept {
    mutable std::mutex mu;
    std::string bytes;
  };
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), keep(std::move(socket), kept_), asio::detached);
    }
  }
  static asio::awaitable<void> keep(asio::ip::tcp::socket s, std::shared_ptr<Kept> kept) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard hold(kept->mu);
        kept->bytes.append(buf, n);
      }
      if (ec) co_return;
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Kept> kept_;
};

struct Ports {
  unsigned short site, strangerSite, reality, realityBeforeStranger, realityBeforePages, pages, classicSite,
      realityBeforeClassic;
};

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

class RealityPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(QUILLON_XRAY_PATH) || !std::filesystem::exists(kNghttpd)) return;
    dir_ = new TempDir();
    ca_ = new TestCa();
    if (!makeTestCa(dir_->path(), *ca_)) return;
    // The client trusts the test CA only, as a machine would trust its system roots.
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    auto keys = crypto::x25519Generate();
    password_ = base64UrlEncode(keys.publicKey);
    pool_ = new IoPool(2);
    backend_ = new KeepingServer(pool_->executor());
    echo_ = new EchoServer(pool_->executor());
    // A site with pages to crawl, HTTP/2 over TLS with the test CA's certificate: pages that
    // link to each other, to a file and to another host.
    std::filesystem::create_directory(dir_->path() + "/www");
    const char* page = R"(<a href="/a">a</a> <a href="/b">b</a> <img href="/c.png"> <a href="https://other.test/d">d</a>)";
    for (const char* name : {"index.html", "a", "b"}) std::ofstream(dir_->path() + "/www/" + name) << page;
    pagesServer_ = startOnFreePorts(1, [](const std::vector<unsigned short>& p) {
      ports_.pages = p[0];
      return PeerCommand{kNghttpd,
                         {"-v", "-a", "127.0.0.1", "-d", dir_->path() + "/www", std::to_string(ports_.pages),
                          ca_->serverKey, ca_->serverCert},
                         dir_->path() + "/nghttpd.log"};
    });
    if (!pagesServer_) return;
    server_ = startReferenceServer(dir_->path(), 7, [&](const std::vector<unsigned short>& p) {
      ports_ = {p[0], p[1], p[2], p[3], p[4], ports_.pages, p[5], p[6]};
      return serverConfig(base64UrlEncode(keys.privateKey));
    });
    ready_ = server_ != nullptr;
  }
  static void TearDownTestSuite() {
    server_.reset();
    pagesServer_.reset();
    delete echo_;
    delete backend_;
    delete pool_;
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    QUILLON_REQUIRE_PROGRAM("nghttpd", kNghttpd);
    ASSERT_TRUE(ready_) << "reference server did not start; see its log in " << (dir_ ? dir_->path() : "?");
  }

  static std::string serverConfig(const std::string& privateKey) {
    auto site = [&](unsigned short port, const std::string& cert, const std::string& key, unsigned short backend,
                    const std::string& curves = "") {
      return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(backend) +
             R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{)" +
             (curves.empty() ? "" : R"("curvePreferences":)" + curves + ",") + R"("certificates":[{"certificateFile":")" + cert +
             R"(","keyFile":")" + key + R"("}]}}})";
    };
    auto reality = [&](unsigned short port, unsigned short target) {
      return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
             kUser + R"("}],"decryption":"none"},"streamSettings":{"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)" +
             std::to_string(target) + R"(","serverNames":["localhost"],"privateKey":")" + privateKey +
             R"(","shortIds":["","0123456789abcdef"]}}})";
    };
    return R"({"log":{"loglevel":"warning"},"inbounds":[)" +
           site(ports_.site, ca_->serverCert, ca_->serverKey, backend_->port()) + "," +
           site(ports_.strangerSite, ca_->strangerCert, ca_->strangerKey, backend_->port()) + "," +
           reality(ports_.reality, ports_.site) + "," + reality(ports_.realityBeforeStranger, ports_.strangerSite) + "," +
           reality(ports_.realityBeforePages, ports_.pages) + "," +
           // A site that knows no ML-KEM, as many do: a hybrid share alone gets a HelloRetryRequest.
           site(ports_.classicSite, ca_->serverCert, ca_->serverKey, backend_->port(), R"(["X25519","CurveP256"])") + "," +
           reality(ports_.realityBeforeClassic, ports_.classicSite) + R"(],
      "outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"freedom","tag":"direct",
        "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8","::1/128"]}]}}],
      "routing":{"rules":[{"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct"}]}})";
  }

  static std::string outbound(unsigned short port, const std::string& realitySettings) {
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"reality","realitySettings":)" +
           realitySettings + "}}";
  }

  InstancePtr instanceWith(const std::string& outboundJson) {
    auto config = loadConfig(R"({"outbounds":[)" + outboundJson + "]}");
    EXPECT_TRUE(config) << config.error().text();
    if (!config) return nullptr;
    auto instance = Instance::create(pool_->executor(), *config);
    EXPECT_TRUE(instance) << instance.error().text();
    if (!instance) return nullptr;
    EXPECT_TRUE((*instance)->start());
    return *instance;
  }

  std::string echoTarget() const { return "tcp:127.0.0.1:" + std::to_string(echo_->port()); }

  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline IoPool* pool_ = nullptr;
  static inline KeepingServer* backend_ = nullptr;
  static inline EchoServer* echo_ = nullptr;
  static inline std::unique_ptr<PeerProcess> server_, pagesServer_;
  static inline Ports ports_{};
  static inline std::string password_;
  static inline bool ready_ = false;

};

TEST_F(RealityPeer, CarriesBulkDataBothWays) {
  struct Case {
    const char* name;
    std::string settings;
  };
  const Case cases[] = {
      {"password, full shortId",
       R"({"serverName":"localhost","password":")" + password_ + R"(","shortId":"0123456789abcdef","spiderX":"/"})"},
      {"publicKey, empty shortId, default fingerprint", R"({"serverName":"localhost","publicKey":")" + password_ + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith(outbound(ports_.reality, c.settings));
    ASSERT_TRUE(instance);
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 4 * 1024 * 1024));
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

// Every ClientHello of the catalogue is one the reference server takes as REALITY: it opens
// the session id, the target site accepts the hello as it stands (no HelloRetryRequest), and
// data flows both ways.
TEST_F(RealityPeer, EveryFingerprintIsAccepted) {
  for (const auto& name : tls13::fingerprintNames()) {
    SCOPED_TRACE(name);
    auto instance = instanceWith(outbound(
        ports_.reality, R"({"serverName":"localhost","fingerprint":")" + name + R"(","password":")" + password_ + R"("})"));
    ASSERT_TRUE(instance);
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 100000));
      }
      co_await instance->close();
    }());
  }
}

// Before a site without ML-KEM, every hello still needs no HelloRetryRequest: each one that
// offers the hybrid share offers classical X25519 beside it.
TEST_F(RealityPeer, EveryFingerprintIsAcceptedBeforeASiteWithoutMlKem) {
  for (const auto& name : tls13::fingerprintNames()) {
    SCOPED_TRACE(name);
    auto instance = instanceWith(outbound(ports_.realityBeforeClassic,
                                          R"({"serverName":"localhost","fingerprint":")" + name + R"(","password":")" + password_ + R"("})"));
    ASSERT_TRUE(instance);
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 10000));
      }
      co_await instance->close();
    }());
  }
}

// The server relays a client it does not know to the target site. With that site's valid
// certificate the client crawls it (HTTP/2: its preface reaches the site) and fails the dial;
// with a certificate not valid for the name it aborts. The VLESS request never leaves.
TEST_F(RealityPeer, AServerThatDoesNotKnowUsGetsNoProxyData) {
  auto otherKey = crypto::x25519Generate();
  const std::string wrongPassword = base64UrlEncode(otherKey.publicKey);
  struct Case {
    const char* name;
    unsigned short port;
    std::string settings;
    TlsFailure tlsFailure;  // none: the spider path
  };
  const Case cases[] = {
      {"wrong public key", ports_.reality, R"({"serverName":"localhost","password":")" + wrongPassword + R"("})", TlsFailure::none},
      {"wrong shortId", ports_.reality, R"({"serverName":"localhost","password":")" + password_ + R"(","shortId":"aa"})",
       TlsFailure::none},
      {"server name not served", ports_.reality, R"({"serverName":"other.test","password":")" + password_ + R"("})",
       TlsFailure::hostNameMismatch},
      {"site of unknown authority", ports_.realityBeforeStranger,
       R"({"serverName":"localhost","password":")" + wrongPassword + R"("})", TlsFailure::unknownAuthority},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->forget();
    auto instance = instanceWith(outbound(c.port, c.settings));
    ASSERT_TRUE(instance);
    auto started = std::chrono::steady_clock::now();
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      EXPECT_FALSE(s);
      if (!s) {
        if (c.tlsFailure == TlsFailure::none) {
          EXPECT_NE(s.error().text().find(reality::kInvalidConnection), std::string::npos) << s.error().text();
        } else {
          EXPECT_EQ(tlsFailureOf(s.error()), c.tlsFailure) << s.error().text();
        }
      }
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.tlsFailure == TlsFailure::none) {
      // The crawl goes on in the background over the site's connection.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (backend_->received().find("PRI * HTTP/2.0") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(backend_->received().find("PRI * HTTP/2.0"), std::string::npos);
    }
    pool_->run(instance->close());
    const std::string seen = backend_->received();
    EXPECT_EQ(seen.find(std::string(reinterpret_cast<const char*>(kUserBytes), sizeof kUserBytes)), std::string::npos);
  }
}

// Over the real site's connection the crawler browses like a visitor: the first page, then
// the links on it that stay on the site (never the file, never the other host), each request
// with a padding cookie of spiderX's length.
TEST_F(RealityPeer, TheCrawlerBrowsesTheRealSite) {
  auto otherKey = crypto::x25519Generate();
  auto instance = instanceWith(outbound(ports_.realityBeforePages, R"({"serverName":"localhost","password":")" +
                                                                       base64UrlEncode(otherKey.publicKey) +
                                                                       R"(","spiderX":"/?p=10&c=2&t=8&i=0"})"));
  ASSERT_TRUE(instance);
  pool_->run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_NE(s.error().text().find(reality::kInvalidConnection), std::string::npos) << s.error().text();
    }
  }());
  auto log = [&] {
    std::ifstream in(dir_->path() + "/nghttpd.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((log().find(":path: /a") == std::string::npos || log().find(":path: /b") == std::string::npos) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string seen = log();
  EXPECT_NE(seen.find(":path: /\n"), std::string::npos);
  EXPECT_NE(seen.find(":path: /a"), std::string::npos);
  EXPECT_NE(seen.find(":path: /b"), std::string::npos);
  EXPECT_EQ(seen.find("c.png"), std::string::npos);
  EXPECT_EQ(seen.find(":path: /d"), std::string::npos);
  EXPECT_NE(seen.find("cookie: padding=0000000000\n"), std::string::npos);
  EXPECT_NE(seen.find("referer: https://localhost/"), std::string::npos);
  pool_->run(instance->close());
}

// The dial reports the failure after spiderX's "r" delay, not before.
TEST_F(RealityPeer, TheFailureWaitsForTheConfiguredDelay) {
  auto otherKey = crypto::x25519Generate();
  auto instance = instanceWith(outbound(
      ports_.reality, R"({"serverName":"localhost","password":")" + base64UrlEncode(otherKey.publicKey) + R"(","spiderX":"/?r=600-700"})"));
  ASSERT_TRUE(instance);
  auto started = std::chrono::steady_clock::now();
  pool_->run([&]() -> asio::awaitable<void> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    EXPECT_FALSE(s);
    co_await instance->close();
  }());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillon::core
