// REALITY in front of a site that speaks first: right after its handshake the site sends
// session tickets and an HTTP/2 server's first frames. The reference server mirrors those
// records to an authenticated client as empty application-data records of the same sizes,
// before and after the client's Finished; the client takes them silently and carries bulk
// VLESS data both ways.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base64url.h"
#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/security/reality/reality_client.h"
#include "peer_process.h"
#include "reference_server.h"
#include "talking_site.h"
#include "support/require.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";

// An HTTP/2 server's first words: SETTINGS, WINDOW_UPDATE; then a larger write, as a site
// pushing a page would.
std::vector<std::vector<unsigned char>> greeting() {
  std::vector<unsigned char> settings = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100};
  std::vector<unsigned char> update = {0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 0x0f, 0, 1};
  return {settings, update, std::vector<unsigned char>(40000, 'x'), std::vector<unsigned char>(1, 'y')};
}

class RealityBeforeTalkingSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(QUILLON_XRAY_PATH)) return;
    dir_ = new TempDir();
    ca_ = new TestCa();
    if (!makeTestCa(dir_->path(), *ca_)) return;
    // The reference server learns what the site sends after its handshake by visiting it as a
    // client; it trusts the test CA as a machine would trust its system roots.
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    auto keys = crypto::x25519Generate();
    password_ = base64UrlEncode(keys.publicKey);
    pool_ = new IoPool(2);
    echo_ = new EchoServer(pool_->executor());
    site_ = new TalkingSite(pool_->executor(), ca_->serverCert, ca_->serverKey, greeting());
    server_ = startReferenceServer(dir_->path(), 5, [&](const std::vector<unsigned short>& p) {
      port_ = p[0];
      ticketSitePort_ = p[1];
      ticketPort_ = p[2];
      newerThanPort_ = p[3];
      olderThanPort_ = p[4];
      return serverConfig(base64UrlEncode(keys.privateKey));
    });
    ready_ = server_ != nullptr;
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete site_;
    delete echo_;
    delete pool_;
    delete ca_;
    delete dir_;
  }
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    ASSERT_TRUE(ready_) << "reference server did not start; see its log in " << (dir_ ? dir_->path() : "?");
  }

  static std::string serverConfig(const std::string& privateKey) {
    auto reality = [&](unsigned short port, unsigned short target, const std::string& more = "") {
      return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
             R"("}],"decryption":"none"},"streamSettings":{"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)" +
             std::to_string(target) + R"(","serverNames":["localhost"],"privateKey":")" + privateKey +
             R"(","shortIds":[""])" + more + "}}}";
    };
    const std::string ticketSite =
        R"({"listen":"127.0.0.1","port":)" + std::to_string(ticketSitePort_) +
        R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(echo_->port()) +
        R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"enableSessionResumption":true,"certificates":[{"certificateFile":")" +
        ca_->serverCert + R"(","keyFile":")" + ca_->serverKey + R"("}]}}})";
    return R"({"log":{"loglevel":"warning"},"inbounds":[)" + reality(port_, site_->port()) + "," + ticketSite + "," +
           reality(ticketPort_, ticketSitePort_) + "," +
           reality(newerThanPort_, ticketSitePort_, R"(,"minClientVer":"26.3.27")") + "," +
           reality(olderThanPort_, ticketSitePort_, R"(,"maxClientVer":"26.7.0")") + R"(],
      "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  }

  InstancePtr instanceWith(const std::string& fingerprint, unsigned short port = port_) {
    auto config = loadConfig(
        R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(port) + R"(,"users":[{"id":")" + kUser +
        R"(","encryption":"none"}]}]},"streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"localhost","fingerprint":")" +
        fingerprint + R"(","password":")" + password_ + R"("}}}]})");
    EXPECT_TRUE(config) << config.error().text();
    if (!config) return nullptr;
    auto instance = Instance::create(pool_->executor(), *config);
    EXPECT_TRUE(instance) << instance.error().text();
    if (!instance) return nullptr;
    EXPECT_TRUE((*instance)->start());
    return *instance;
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline IoPool* pool_ = nullptr;
  static inline EchoServer* echo_ = nullptr;
  static inline TalkingSite* site_ = nullptr;
  static inline std::unique_ptr<PeerProcess> server_;
  static inline unsigned short port_ = 0, ticketPort_ = 0, ticketSitePort_ = 0;
  // Servers for clients of at least 26.3.27, and of at most 26.7.0.
  static inline unsigned short newerThanPort_ = 0, olderThanPort_ = 0;
  static inline std::string password_;
  static inline bool ready_ = false;
};

TEST_F(RealityBeforeTalkingSite, CarriesBulkDataBothWays) {
  struct Case {
    const char* name;
    unsigned short port;
    const char* fingerprint;
  };
  const Case cases[] = {
      {"tickets after the client's Finished, then HTTP/2 frames and a large write", port_, "chrome"},
      {"the same, with another browser's hello", port_, "firefox"},
      {"a ticket in the site's first flight", ticketPort_, "chrome"},
  };
  const std::string target = "tcp:127.0.0.1:" + std::to_string(echo_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith(c.fingerprint, c.port);
    ASSERT_TRUE(instance);
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", target);
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 4 * 1024 * 1024));
      }
      co_await instance->close();
    }());
  }
  // The reference server did learn what the talking site sends after its handshake.
  EXPECT_GT(site_->greeted(), 0);
}

// The client says it is 26.7.28 (the release whose hello it sends): a server that wants at
// least 26.3.27 takes it; one that wants at most 26.7.0 treats it as a stranger and hands it
// to the site, whose real certificate the client then sees.
TEST_F(RealityBeforeTalkingSite, ServersCheckTheClientsVersion) {
  struct Case {
    const char* name;
    unsigned short port;
    bool accepted;
  };
  const Case cases[] = {
      {"minClientVer 26.3.27", newerThanPort_, true},
      {"maxClientVer 26.7.0", olderThanPort_, false},
  };
  const std::string target = "tcp:127.0.0.1:" + std::to_string(echo_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith("chrome", c.port);
    ASSERT_TRUE(instance);
    pool_->run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", target);
      EXPECT_EQ(bool(s), c.accepted) << (s ? std::string("connected") : s.error().text());
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 100000));
      } else if (!c.accepted) {
        EXPECT_NE(s.error().text().find(reality::kInvalidConnection), std::string::npos) << s.error().text();
      }
      co_await instance->close();
    }());
  }
}

}  // namespace
}  // namespace quillon::core
