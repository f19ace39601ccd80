// End to end in the network lab: programs in the client namespace that know nothing of the
// proxy (curl, a UDP client) reach lab servers through the TUN inbound, VLESS over TLS and a
// reference server in the "internet" namespace; closing the core removes its device.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
using namespace test;  // the lab's peers

constexpr const char* kUdpEcho = kTunLabUdpEcho;

class TunThroughLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab's namespaces and TUN devices");
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    lab_ = std::make_unique<NetworkLab>();
    dir_ = lab_->info().at("state_dir").get<std::string>();
    writeTunLabConfigs(*lab_, dir_);
    server_ = startTunLabServer(*lab_, dir_);
    ASSERT_TRUE(server_) << slurp(dir_ + "/vless-server.log");
    udpEcho_ = startTunLabUdpEcho(*lab_, dir_);
  }

  void startCore() {
    core_ = startTunLabCore(*lab_, dir_);
    ASSERT_TRUE(core_) << slurp(dir_ + "/core.log");
  }

  void TearDown() override {
    core_.reset();
    udpEcho_.reset();
    server_.reset();
    lab_.reset();
  }

  std::unique_ptr<NetworkLab> lab_;
  std::string dir_;
  std::unique_ptr<PeerProcess> server_, udpEcho_, core_;
};

// The device is described where Linux keeps a description (its alias) and filters reverse
// paths loosely, whatever the system's own setting.
TEST_F(TunThroughLab, TheDeviceCarriesItsDescriptionAndLooseReversePathFiltering) {
  ASSERT_EQ(lab_->runClient("sysctl -qw net.ipv4.conf.all.rp_filter=1").exitCode, 0);
  ASSERT_NO_FATAL_FAILURE(startCore());
  auto link = lab_->runClient("ip -o link show Quillon");
  EXPECT_NE(link.output.find("alias Quillon VPN"), std::string::npos) << link.output;
  auto rp = lab_->runClient("cat /proc/sys/net/ipv4/conf/Quillon/rp_filter");
  EXPECT_EQ(rp.output, "2\n") << rp.output;
}

// A DNS query (UDP or TCP port 53) for api.quillon.test from the client namespace to `server`:
// "answered", or "blocked" when it cannot leave. With `physical`, sent out of the physical
// interface (bound to it, as a program that ignores the routes would).
std::string dnsQuery(NetworkLab& lab, const char* transport, const std::string& server = "203.0.113.2", bool physical = true) {
  const std::string script =
      "import socket,sys\n"
      "q=bytes.fromhex('123401000001000000000000')+b'\\x03api\\x07quillon\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
      "udp=sys.argv[1]=='udp'\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)\n"
      "if sys.argv[3]=='1': s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
      "s.settimeout(2)\n"
      "try:\n"
      " if udp:\n"
      "  s.sendto(q,(sys.argv[2],53)); d=s.recv(512)\n"
      " else:\n"
      "  s.connect((sys.argv[2],53)); s.sendall(len(q).to_bytes(2,'big')+q); d=s.recv(512)\n"
      " print('answered' if d else 'nothing')\n"
      "except OSError:\n"
      " print('blocked')\n";
  return lab.runClient("python3 -c " + lab::shellQuote(script) + " " + transport + " " + server + (physical ? " 1" : " 0")).output;
}

// The device's "dns" address needs no announcing to be used: a query to it goes into the
// tunnel like any other, and the rule for port 53 hands it to the core's resolver.
TEST_F(TunThroughLab, TheDevicesDnsAddressAnswers) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  for (const char* transport : {"udp", "tcp"}) {
    EXPECT_EQ(dnsQuery(*lab_, transport, "172.31.255.2", false), "answered\n") << transport << ": " << slurp(dir_ + "/core.log");
  }
}

// With "dns" leak blocking, DNS leaves only through the tunnel while the core runs; after it
// closes, and after it is killed outright, nothing of the rules stays behind.
TEST_F(TunThroughLab, DnsLeavesOnlyThroughTheTunnelWhileTheCoreRuns) {
  std::string config = slurp(dir_ + "/core.json");
  auto at = config.find(R"("autoSystemWfpBlockLeak":[])");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, 27, R"("autoSystemWfpBlockLeak":["dns"])");
  std::ofstream(dir_ + "/core.json") << config;
  for (const char* transport : {"udp", "tcp"}) {
    EXPECT_EQ(dnsQuery(*lab_, transport), "answered\n") << transport << ": the lab's DNS must answer to begin with";
  }
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "core killed" : "core closed");
    ASSERT_NO_FATAL_FAILURE(startCore());
    for (const char* transport : {"udp", "tcp"}) {
      EXPECT_EQ(dnsQuery(*lab_, transport), "blocked\n") << transport << ": " << slurp(dir_ + "/core.log");
    }
    // Through the tunnel (the routes send it there) the core's resolver answers.
    auto tunnelled = lab_->runClient("getent hosts api.quillon.test");
    EXPECT_EQ(tunnelled.exitCode, 0) << tunnelled.output;
    if (killed) ::kill(core_->pid(), SIGKILL);
    core_.reset();
    EXPECT_NE(lab_->runClient("nft list table inet quillon_dns >/dev/null 2>&1").exitCode, 0) << "the rules outlived the core";
    for (const char* transport : {"udp", "tcp"}) {
      EXPECT_EQ(dnsQuery(*lab_, transport), "answered\n") << transport;
    }
  }
}

TEST_F(TunThroughLab, UnawareProgramsReachLabServersThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  // TCP: an HTTPS page of the lab, fetched by curl, which knows nothing of the proxy.
  auto page = lab_->runClient("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' https://203.0.113.20/generate_204");
  EXPECT_EQ(page.exitCode, 0) << slurp(dir_ + "/core.log");
  EXPECT_EQ(page.output, "204");
  // The page saw the VLESS server, not the client, as its peer: the traffic went through it.
  bool viaServer = false, direct = false;
  for (const auto& e : lab_->log("generate204")) {
    if (e.value("kind", "") != "connection") continue;
    std::string peer = e.value("peer", "");
    viaServer = viaServer || peer.starts_with("203.0.113.");
    direct = direct || peer.starts_with("198.51.100.");
  }
  EXPECT_TRUE(viaServer);
  EXPECT_FALSE(direct);

  // UDP: a datagram to the lab's echo server comes back through the tunnel.
  auto udp = lab_->runClient(std::string("/usr/bin/python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                         "s.settimeout(5)\ns.sendto(b'ping-through-tun',('") + kUdpEcho +
                             "',9999))\nprint(s.recvfrom(100)[0].decode())\"");
  EXPECT_EQ(udp.exitCode, 0) << slurp(dir_ + "/core.log");
  EXPECT_EQ(udp.output, "ping-through-tun\n");

  // Several connections at once, each through its own VLESS connection.
  auto many = lab_->runClient(
      "bash -c 'for i in 1 2 3 4 5 6; do curl -sS --max-time 10 -o /dev/null -w \"%{http_code}\\n\" https://203.0.113.20/generate_204 & done; wait'");
  EXPECT_EQ(many.output, "204\n204\n204\n204\n204\n204\n");

  // Closing the core removes the device (and with it its addresses and routes).
  EXPECT_EQ(lab_->runClient("ip link show Quillon >/dev/null 2>&1").exitCode, 0);
  core_.reset();
  EXPECT_NE(lab_->runClient("ip link show Quillon >/dev/null 2>&1").exitCode, 0);
  EXPECT_EQ(lab_->runClient("ip route show 0.0.0.0/1").output, "");
}

TEST_F(TunThroughLab, NamesResolveThroughTheCoresResolverInsideTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  lab_->log("", true);
  auto page = lab_->runClient("curl -sS --max-time 15 -o /dev/null -w '%{http_code}' https://connectivity.quillon.test/generate_204");
  EXPECT_EQ(page.exitCode, 0) << slurp(dir_ + "/core.log");
  EXPECT_EQ(page.output, "204");
  // The name was asked of the DNS-over-HTTPS resolver, through the VLESS server; the
  // namespace's own DNS server never saw it.
  bool viaDoh = false, plain = false;
  for (const auto& e : lab_->log()) {
    if (e.value("kind", "") == "query" && e.value("name", "").starts_with("connectivity.quillon.test")) {
      viaDoh = viaDoh || e.value("server", "") == "doh1";
      plain = plain || e.value("server", "") == "dns";
    }
    if (e.value("kind", "") == "connection" && e.value("server", "") == "doh1") {
      EXPECT_TRUE(e.value("peer", "").starts_with("203.0.113.")) << e.dump();
    }
  }
  EXPECT_TRUE(viaDoh);
  EXPECT_FALSE(plain);
  // A second lookup of the same name is answered from the cache.
  lab_->log("", true);
  auto again = lab_->runClient("getent ahostsv4 connectivity.quillon.test");
  EXPECT_NE(again.output.find("203.0.113.20"), std::string::npos) << again.output;
  int asked = 0;
  for (const auto& e : lab_->log())
    if (e.value("kind", "") == "query" && e.value("qtype", 0) == 1 && e.value("name", "").starts_with("connectivity")) ++asked;
  EXPECT_EQ(asked, 0) << "cached A answers are not asked again";
}

// IPv6 through the same tunnel: the lab gets an IPv6 link of the test's own, and a web server
// on an address the client reaches only through the device.
TEST_F(TunThroughLab, Ipv6ConnectionsTakeTheTunnelToo) {
  ASSERT_EQ(lab_->runInternet("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0; ip -6 addr add fd51:5c00::1/64 dev eth0 nodad && "
                              "ip -6 addr add fd51:5c00:1::20/128 dev lo'").exitCode, 0);
  ASSERT_EQ(lab_->runClient("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0; ip -6 addr add fd51:5c00::2/64 dev eth0 nodad'").exitCode, 0);
  auto web = std::make_unique<PeerProcess>(
      "/usr/sbin/ip", tail(lab_->internetCommand({"/usr/bin/python3", "-m", "http.server", "--bind", "fd51:5c00:1::20", "8080",
                                                  "--directory", dir_})),
      dir_ + "/web6.log");
  ASSERT_TRUE(waitFor([&] { return lab_->runInternet("curl -sg -o /dev/null 'http://[fd51:5c00:1::20]:8080/'").exitCode == 0; }, 10000));
  // Without the tunnel the client has no route there.
  EXPECT_NE(lab_->runClient("curl -sg --max-time 3 -o /dev/null 'http://[fd51:5c00:1::20]:8080/'").exitCode, 0);
  std::ofstream(dir_ + "/hello6.txt") << "hello over six";
  ASSERT_NO_FATAL_FAILURE(startCore());
  auto page = lab_->runClient("curl -sSg --max-time 10 'http://[fd51:5c00:1::20]:8080/hello6.txt'");
  EXPECT_EQ(page.exitCode, 0) << slurp(dir_ + "/core.log");
  EXPECT_EQ(page.output, "hello over six");
  web.reset();
}

TEST_F(TunThroughLab, ADeadServerRefusesConnectionsInsteadOfHanging) {
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(startCore());
  auto start = std::chrono::steady_clock::now();
  auto page = lab_->runClient("curl -sS --max-time 20 -o /dev/null https://203.0.113.20/generate_204");
  auto took = std::chrono::steady_clock::now() - start;
  // The SYN was held and answered with a reset: curl saw "connection refused" (exit 7), as it
  // would without the tunnel, not an accepted connection that broke later.
  EXPECT_EQ(page.exitCode, 7);
  EXPECT_LT(took, std::chrono::seconds(15)) << "the failure must come from the core, not curl's limit";
}

}  // namespace
}  // namespace quillon::core
