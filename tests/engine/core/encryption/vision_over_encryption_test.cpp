// Vision's direct copy through VLESS encryption of every appearance, against the reference
// server: an inner TLS 1.3 connection goes direct both ways, past our record layer, and in the
// "random" appearance its records still pass through the header masks beneath, as the server
// expects. Bulk data must come back whole, and the server must have copied raw.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>

#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/security/tls.h"
#include "lab_process.h"
#include "peer_process.h"
#include "reference_server.h"
#include "reference_suite.h"
#include "test_ca.h"
#include "test_support.h"
#include "vision/tls_echo_server.h"
#include "xray_keys.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "9a1f4c33-61a5-4a5e-9c7e-1f3d2b8e6a10";

class VisionOverEncryption : public ReferenceSuite<VisionOverEncryption> {
 protected:
  static void SetUpTestSuite() {
    if (!prepareSuite()) return;
    pool_ = new IoPool(2);
    tls13_ = new vision::test::TlsEchoServer(pool_->executor(), ca_->serverCert, ca_->serverKey, TLS1_3_VERSION);
    const auto x = xrayX25519Pair(QUILLON_XRAY_PATH);
    const auto m = xrayMlKemPair(QUILLON_XRAY_PATH);
    if (x.server.empty() || m.server.empty()) return;
    clientKeys_ = "." + m.client + "." + x.client;
    server_ = startReferenceServer(dir_->path(), 3, [&](const std::vector<unsigned short>& ports) {
      std::string inbounds;
      auto port = ports.begin();
      for (const char* appearance : {"native", "xorpub", "random"}) {
        ports_[appearance] = *port++;
        if (!inbounds.empty()) inbounds += ",";
        inbounds += R"({"listen":"127.0.0.1","port":)" + std::to_string(ports_[appearance]) +
                    R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
                    R"(","flow":"xtls-rprx-vision"}],"decryption":"mlkem768x25519plus.)" + appearance + ".600s." + m.server +
                    "." + x.server + R"("},"streamSettings":{"network":"raw"}})";
      }
      return R"({"log":{"loglevel":"debug"},"inbounds":[)" + inbounds +
             R"(],"outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
    });
    if (!server_) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete tls13_;
    delete pool_;
    releaseSuite();
  }

  // How many raw copies the server has logged so far.
  static int rawCopies() {
    std::ifstream log(dir_->path() + "/xray.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("CopyRawConn") != std::string::npos;
    return n;
  }

  static inline IoPool* pool_ = nullptr;
  static inline vision::test::TlsEchoServer* tls13_ = nullptr;
  static inline std::map<std::string, unsigned short> ports_;
  static inline std::string clientKeys_;
};

TEST_F(VisionOverEncryption, InnerTls13GoesDirectThroughEveryAppearance) {
  for (const char* appearance : {"native", "xorpub", "random"}) {
    for (const char* rtt : {"1rtt", "0rtt"}) {
      SCOPED_TRACE(std::string(appearance) + " " + rtt);
      const std::string outbound =
          R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
          std::to_string(ports_[appearance]) + R"(,"users":[{"id":")" + kUser +
          R"(","flow":"xtls-rprx-vision","encryption":"mlkem768x25519plus.)" + appearance + "." + rtt + clientKeys_ +
          R"("}]}]},"streamSettings":{"network":"raw"}})";
      auto config = loadConfig(R"({"outbounds":[)" + outbound + "]}");
      ASSERT_TRUE(config) << config.error().text();
      auto instance = Instance::create(pool_->executor(), *config, {});
      ASSERT_TRUE(instance) << instance.error().text();
      ASSERT_TRUE((*instance)->start());
      const int copiesBefore = rawCopies();
      pool_->run([&]() -> asio::awaitable<void> {
        // Two connections: in 0rtt the second goes on the first one's ticket.
        for (int round = 0; round < 2; ++round) {
          auto s = co_await dial(*instance, "proxy", "tcp:127.0.0.1:" + std::to_string(tls13_->port()));
          EXPECT_TRUE(s) << s.error().text();
          if (!s) co_return;
          auto client = TlsClient::create("localhost", {});
          auto inner = co_await (*client)->handshakeOver(*s, CancelScope::make());
          EXPECT_TRUE(inner) << inner.error().text();
          if (!inner) co_return;
          StreamPtr carried = *inner;
          // A short exchange first, as HTTPS goes: it ends the padding on both sides.
          std::string hello(100, 'q');
          co_await writeAll(*carried, asio::buffer(hello));
          std::string back(100, 0);
          auto r = co_await readExactly(*carried, asio::buffer(back));
          EXPECT_FALSE(r.ec) << r.ec.message();
          EXPECT_EQ(back, hello);
          const bool same = co_await exchangeWithEcho(carried, 4 * 1024 * 1024);
          EXPECT_TRUE(same) << "connection " << round + 1;
          carried->close();
        }
        co_await (*instance)->close();
      }(), std::chrono::seconds(60));
      // The server's log may trail the data.
      waitFor([&] { return rawCopies() - copiesBefore >= 2; }, 20000);
      EXPECT_GE(rawCopies() - copiesBefore, 2) << "the server did not copy raw: no direct mode";
    }
  }
}

}  // namespace
}  // namespace quillon::core
