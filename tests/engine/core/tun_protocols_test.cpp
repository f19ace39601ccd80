// The protocols most servers use today, end to end through the TUN in the network lab: programs
// in the client namespace that know nothing of the proxy reach lab servers through REALITY with
// Vision, gRPC and XHTTP over REALITY, and VLESS encryption with Vision, each against the
// reference server in the "internet" namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "encryption/xray_keys.h"
#include "lab_process.h"
#include "network_lab.h"
#include "peer_process.h"
#include "tun_lab_peers.h"
#include "support/require.h"

namespace quillon::core {
namespace {

using lab::NetworkLab;
using test::PeerProcess;
using test::slurp;
using test::tail;
using test::waitFor;

constexpr const char* kUser = "5c1d0c44-3d7e-4f0c-9a55-0c6a0e5bb0a1";
constexpr const char* kSiteName = "connectivity.quillon.test";  // the lab's HTTPS site REALITY borrows
constexpr const char* kSite = "203.0.113.20:443";
constexpr const char* kBulkAddress = "203.0.113.46";
constexpr const char* kUdpEcho = "203.0.113.45";
constexpr int kBulkBytes = 8 * 1024 * 1024;

struct Keys {
  std::string realityPrivate, realityPublic;
  std::string encryptionPrivate, encryptionPublic;
};

struct Case {
  const char* name;
  const char* address;  // where the reference server listens for this case
  bool udp;             // whether UDP is carried (Vision carries it as XUDP)
  // The server's inbound and our outbound, from the keys of this run.
  std::function<std::string(const Keys&)> inbound, outbound;
};

std::string realityServer(const Keys& k) {
  return std::string(R"("security":"reality","realitySettings":{"target":")") + kSite + R"(","serverNames":[")" + kSiteName +
         R"("],"privateKey":")" + k.realityPrivate + R"(","shortIds":["","0123abcd"]})";
}
std::string realityClient(const Keys& k) {
  return std::string(R"("security":"reality","realitySettings":{"serverName":")") + kSiteName +
         R"(","fingerprint":"chrome","publicKey":")" + k.realityPublic + R"(","shortId":"0123abcd","spiderX":"/"})";
}
std::string serverInbound(const std::string& address, const std::string& flow, const std::string& decryption,
                          const std::string& stream) {
  return std::string(R"({"listen":")") + address + R"(","port":443,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
         R"(","flow":")" + flow + R"("}],"decryption":")" + decryption + R"("},"streamSettings":{)" + stream + "}}";
}
std::string clientOutbound(const std::string& address, const std::string& flow, const std::string& encryption,
                           const std::string& stream) {
  return std::string(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")") + address +
         R"(","port":443,"users":[{"id":")" + kUser + R"(","encryption":")" + encryption + R"(","flow":")" + flow +
         R"("}]}]},"streamSettings":{)" + stream + "}}";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"RealityVision", "203.0.113.31", true,
       [](const Keys& k) { return serverInbound("203.0.113.31", "xtls-rprx-vision", "none", R"("network":"raw",)" + realityServer(k)); },
       [](const Keys& k) { return clientOutbound("203.0.113.31", "xtls-rprx-vision", "none", R"("network":"tcp",)" + realityClient(k)); }},
      {"GrpcReality", "203.0.113.32", true,
       [](const Keys& k) {
         return serverInbound("203.0.113.32", "", "none", R"("network":"grpc","grpcSettings":{"serviceName":"tunnel"},)" + realityServer(k));
       },
       [](const Keys& k) {
         return clientOutbound("203.0.113.32", "", "none", R"("network":"grpc","grpcSettings":{"serviceName":"tunnel"},)" + realityClient(k));
       }},
      {"XhttpReality", "203.0.113.33", true,
       [](const Keys& k) {
         return serverInbound("203.0.113.33", "", "none", R"("network":"xhttp","xhttpSettings":{"path":"/x"},)" + realityServer(k));
       },
       [](const Keys& k) {
         return clientOutbound("203.0.113.33", "", "none",
                               R"("network":"xhttp","xhttpSettings":{"path":"/x","mode":"auto"},)" + realityClient(k));
       }},
      {"EncryptionVision", "203.0.113.34", true,
       [](const Keys& k) {
         return serverInbound("203.0.113.34", "xtls-rprx-vision", "mlkem768x25519plus.native.600s." + k.encryptionPrivate,
                              R"("network":"raw","security":"none")");
       },
       [](const Keys& k) {
         return clientOutbound("203.0.113.34", "xtls-rprx-vision", "mlkem768x25519plus.native.0rtt." + k.encryptionPublic,
                               R"("network":"raw","security":"none")");
       }},
  };
  return all;
}

// One reference server with an inbound per case, a bulk file server and a UDP echo in the
// "internet" namespace, shared by the cases.
class ProtocolsThroughLab : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !std::filesystem::exists(QUILLON_XRAY_PATH)) return;
    lab_ = new NetworkLab();
    dir_ = lab_->info().at("state_dir").get<std::string>();
    auto reality = test::xrayX25519Pair(QUILLON_XRAY_PATH);
    auto encryption = test::xrayX25519Pair(QUILLON_XRAY_PATH);
    keys_ = {reality.server, reality.client, encryption.server, encryption.client};
    if (keys_.realityPrivate.empty() || keys_.encryptionPrivate.empty()) return;

    std::string inbounds;
    for (const auto& c : cases()) inbounds += (inbounds.empty() ? "" : ",") + c.inbound(keys_);
    std::ofstream(dir_ + "/protocols-server.json")
        << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbounds
        << R"(],"outbounds":[{"protocol":"freedom","tag":"direct","settings":{"finalRules":[{"action":"allow","ip":["203.0.113.0/24"]}]}}]})";
    server_ = new PeerProcess("/usr/sbin/ip",
                              tail(lab_->internetCommand({QUILLON_XRAY_PATH, "run", "-c", dir_ + "/protocols-server.json"})),
                              dir_ + "/protocols-server.log");

    // The bulk file: fixed pseudo-random bytes, so a reordered or cut download shows.
    {
      std::ofstream bulk(dir_ + "/bulk.bin", std::ios::binary);
      std::uint32_t x = 2463534242u;
      for (int i = 0; i < kBulkBytes / 4; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bulk.write(reinterpret_cast<const char*>(&x), 4);
      }
    }
    lab_->runInternet(std::string("ip addr add ") + kBulkAddress + "/32 dev lo");
    lab_->runInternet(std::string("ip addr add ") + kUdpEcho + "/32 dev lo");
    web_ = new PeerProcess("/usr/sbin/ip",
                           tail(lab_->internetCommand({"/usr/bin/python3", "-m", "http.server", "--bind", kBulkAddress, "8080",
                                                       "--directory", dir_})),
                           dir_ + "/bulk-web.log");
    udpEcho_ = new PeerProcess(
        "/usr/sbin/ip",
        tail(lab_->internetCommand({"/usr/bin/python3", "-c",
                                    "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('" +
                                        std::string(kUdpEcho) + "',9999))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"})),
        dir_ + "/udp-echo.log");
    for (const auto& c : cases()) {
      std::string probe = std::string("bash -c 'exec 3<>/dev/tcp/") + c.address + "/443' 2>/dev/null";
      if (!waitFor([&] { return lab_->runInternet(probe).exitCode == 0; }, 15000)) return;
    }
    std::string bulkProbe = std::string("curl -s -o /dev/null http://") + kBulkAddress + ":8080/";
    if (!waitFor([&] { return lab_->runInternet(bulkProbe).exitCode == 0; }, 10000)) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete udpEcho_;
    delete web_;
    delete server_;
    delete lab_;
    udpEcho_ = nullptr, web_ = nullptr, server_ = nullptr, lab_ = nullptr;
  }

  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab's namespaces and TUN devices");
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    ASSERT_TRUE(ready_) << "lab servers did not start: " << slurp(dir_ + "/protocols-server.log");
    std::ofstream(dir_ + "/core.json") << test::tunLabCoreConfig(*lab_);
    std::ofstream(dir_ + "/proxy.json") << GetParam().outbound(keys_);
    // A log of its own per case: the previous case's log says "ready" until the new process
    // gets round to truncating it, and curl would then race the new core's routes.
    coreLogPath_ = dir_ + "/core-" + GetParam().name + ".log";
    core_ = std::make_unique<PeerProcess>(
        "/usr/sbin/ip", tail(lab_->clientCommand({QUILLON_CORE_RUNNER, dir_ + "/core.json", dir_ + "/proxy.json"})),
        coreLogPath_);
    ASSERT_TRUE(waitFor([&] { return slurp(coreLogPath_).find("ready") != std::string::npos; }, 10000)) << slurp(coreLogPath_);
  }
  void TearDown() override {
    core_.reset();
    if (lab_) lab_->runClient("sh -c 'ip link del Quillon 2>/dev/null; true'");
  }

  std::string coreLog() const { return slurp(coreLogPath_) + "\nserver:\n" + slurp(dir_ + "/protocols-server.log"); }

  static inline NetworkLab* lab_ = nullptr;
  static inline std::string dir_;
  static inline Keys keys_;
  static inline bool ready_ = false;
  static inline PeerProcess *server_ = nullptr, *web_ = nullptr, *udpEcho_ = nullptr;
  std::string coreLogPath_;
  std::unique_ptr<PeerProcess> core_;
};

TEST_P(ProtocolsThroughLab, UnawareProgramsReachLabServersThroughTheTunnel) {
  lab_->log("", true);
  // An HTTPS page (TLS inside the tunnel: what Vision switches to direct copy for). A REALITY
  // server holds the first connection after it starts for 5 to 10 s while it studies the site
  // it borrows, so the first fetch of a case may wait that long.
  auto page = lab_->runClient("curl -sS --max-time 40 -o /dev/null -w '%{http_code}' https://203.0.113.20/generate_204");
  EXPECT_EQ(page.exitCode, 0) << coreLog();
  EXPECT_EQ(page.output, "204");
  bool viaServer = false, direct = false;
  for (const auto& e : lab_->log("generate204")) {
    if (e.value("kind", "") != "connection") continue;
    std::string peer = e.value("peer", "");
    viaServer = viaServer || peer.starts_with("203.0.113.");
    direct = direct || peer.starts_with("198.51.100.2:");  // the client itself
  }
  EXPECT_TRUE(viaServer) << "the page must see the VLESS server as its peer";
  EXPECT_FALSE(direct);

  // Bulk data, byte for byte, over plain HTTP (Vision keeps padding/encrypting it).
  auto bulk = lab_->runClient(std::string("sh -c 'curl -sS --max-time 60 http://") + kBulkAddress +
                              ":8080/bulk.bin | sha256sum | cut -d\" \" -f1'");
  auto expected = lab_->runInternet("sh -c 'sha256sum " + dir_ + "/bulk.bin | cut -d\" \" -f1'");
  EXPECT_EQ(bulk.exitCode, 0) << coreLog();
  EXPECT_EQ(bulk.output, expected.output) << coreLog();
  ASSERT_FALSE(expected.output.empty());

  // Several connections at once.
  auto many = lab_->runClient(
      "bash -c 'for i in 1 2 3 4 5 6; do curl -sS --max-time 15 -o /dev/null -w \"%{http_code}\\n\" https://203.0.113.20/generate_204 & done; wait'");
  EXPECT_EQ(many.output, "204\n204\n204\n204\n204\n204\n") << coreLog();

  if (GetParam().udp) {
    auto udp = lab_->runClient(std::string("/usr/bin/python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                           "s.settimeout(5)\nfor i in range(3):\n s.sendto(b'ping-%d' % i,('") +
                               kUdpEcho + "',9999))\n print(s.recvfrom(100)[0].decode())\"");
    EXPECT_EQ(udp.exitCode, 0) << coreLog();
    EXPECT_EQ(udp.output, "ping-0\nping-1\nping-2\n") << coreLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolsThroughLab, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::core
