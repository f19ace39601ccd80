// The TUN inbound through a day of real use, in the network lab: new connections right after
// bulk downloads (on the ports the finished ones just freed), the memory the core holds while
// programs keep opening short DNS and UDP flows, a default route that moves to another
// interface and back, and a wake after a long stop. Programs in the client namespace know
// nothing of the proxy; the core reaches the lab through VLESS over TLS and a reference server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <thread>
#include <nlohmann/json.hpp>

#include "lab_process.h"
#include "network_lab.h"
#include "peer_process.h"
#include "tun_lab_peers.h"
#include "support/require.h"

namespace quillon::core {
namespace {

using lab::NetworkLab;
using namespace test;  // the lab's peers and waits

constexpr const char* kWebAddress = "203.0.113.46";
constexpr const char* kUdpEcho = kTunLabUdpEcho;

// Answers "/bulk.bin" with 1 MiB and anything else with "small", then closes the connection.
constexpr const char* kClosingWebServer = R"(
import socketserver, sys
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        body = b"b" * 1048576 if b" /bulk.bin " in line else b"small"
        self.wfile.write(b"HTTP/1.0 200 OK\r\n\r\n" + body)
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer((sys.argv[1], 8080), Handler).serve_forever()
)";

// Holds one connection through the tunnel to the web server without asking anything; prints
// "connected", then how it ended: "dropped" (closed or reset) or "held" after argv[1] seconds.
constexpr const char* kHeldConnection = R"(
import socket, sys
s = socket.create_connection((sys.argv[2], 8080), timeout=10)
print("connected", flush=True)
s.settimeout(float(sys.argv[1]))
try:
    print("dropped" if not s.recv(100) else "data", flush=True)
except socket.timeout:
    print("held", flush=True)
except OSError:
    print("dropped", flush=True)
)";

// Under a sanitizer the core's resident memory is the sanitizer's (quarantined blocks, shadow
// pages): the churn still has to be served, but its memory is not measured there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr long kGrowthBoundKib = 160 * 1024;

// Resident memory of a process in KiB (0 once it is gone).
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

class TunUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab's namespaces and TUN devices");
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    lab_ = std::make_unique<NetworkLab>();
    dir_ = lab_->info().at("state_dir").get<std::string>();
    writeTunLabConfigs(*lab_, dir_);
    ASSERT_NO_FATAL_FAILURE(startVlessServer());
    // A web server that ends each answer by closing the connection (no length given): it closes
    // first, so the client's port is free again at once, as after many downloads.
    web_ = std::make_unique<PeerProcess>(
        "/usr/sbin/ip",
        tail(lab_->internetCommand({"/usr/bin/python3", "-c", kClosingWebServer, kWebAddress})),
        dir_ + "/web.log");
    udpEcho_ = startTunLabUdpEcho(*lab_, dir_);
    ASSERT_TRUE(waitFor([&] { return lab_->runInternet(std::string("curl -sf -o /dev/null http://") + kWebAddress + ":8080/small.txt").exitCode == 0; },
                        10000))
        << slurp(dir_ + "/web.log");

    core_ = startTunLabCore(*lab_, dir_);
    ASSERT_TRUE(core_) << slurp(dir_ + "/core.log");
  }

  void TearDown() override {
    core_.reset();
    udpEcho_.reset();
    web_.reset();
    server_.reset();
    lab_.reset();
  }

  void startVlessServer() {
    server_ = startTunLabServer(*lab_, dir_);
    ASSERT_TRUE(server_) << slurp(dir_ + "/vless-server.log");
  }

  // A page through the tunnel, within a few seconds, or the error.
  std::string fetchSmall() {
    return lab_->runClient(std::string("curl -sS --max-time 3 http://") + kWebAddress + ":8080/small.txt 2>&1").output;
  }

  std::unique_ptr<PeerProcess> holdConnection(const std::string& log) {
    auto held = std::make_unique<PeerProcess>(
        "/usr/sbin/ip", tail(lab_->clientCommand({"/usr/bin/python3", "-c", kHeldConnection, "150", kWebAddress})), log);
    EXPECT_TRUE(waitFor([&] { return slurp(log).find("connected") != std::string::npos; }, 10000)) << slurp(log);
    return held;
  }

  std::unique_ptr<NetworkLab> lab_;
  std::string dir_;
  std::unique_ptr<PeerProcess> server_, web_, udpEcho_, core_;
};

// A download the server ends leaves the client's port free at once, and the next connection
// to the same server may take that port again: the same addresses and ports as a connection
// that has just ended. Each must reach the server as a connection of its own, not be reset.
// curl's local ports are held to a small range so that the ports of ended downloads come back
// again and again, as they do now and then with the system's own choice; then the same with
// the system's choice.
TEST_F(TunUnderLoad, NewConnectionsRightAfterBulkDownloadsAreNotReset) {
  const std::string base = std::string("http://") + kWebAddress + ":8080/";
  struct Case {
    const char* name;
    const char* ports;  // curl's --local-port, or none
    int rounds;
  };
  const Case cases[] = {{"ports of ended downloads taken again", "--local-port 41000-41003", 200},
                        {"ports of the system's choice", "", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string curl = std::string("curl -sS --max-time 15 ") + c.ports + " ";
    const std::string script =
        "bad=0; for i in $(seq " + std::to_string(c.rounds) + "); do "
        "n=$(" + curl + "-o /dev/null -w '%{size_download}' " + base + "bulk.bin 2>&1); [ \"$n\" = 1048576 ] || { bad=$((bad+1)); echo \"bulk $i: $n\"; }; "
        "s=$(" + curl + base + "small.txt 2>&1); [ \"$s\" = small ] || { bad=$((bad+1)); echo \"new $i: $s\"; }; "
        "done; echo \"failed $bad\"";
    auto r = lab_->runClient("bash -c " + lab::shellQuote(script));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.output.ends_with("failed 0\n")) << r.output;
  }
}

// Programs open a fresh socket for every DNS query and many short UDP exchanges: what the core
// holds for each goes when the flow ends (a DNS flow once answered, a UDP flow when idle), and
// a flood of new flows holds a bounded amount. Resident memory after a minute of churn stays
// within a bound of what it was once the first flows had been served.
TEST_F(TunUnderLoad, MemoryStaysBoundedWhileProgramsChurnDnsAndUdpFlows) {
  const std::string churn = std::string(QUILLON_FLOW_CHURN) + " ";
  // Warm up: the first connections, the resolver's cache and the allocator's arenas.
  auto warm = lab_->runClient("/usr/bin/python3 " + churn + "5 172.31.255.2 " + kUdpEcho + ":9999 50");
  ASSERT_EQ(warm.exitCode, 0) << warm.output;
  const long before = residentKib(core_->pid());
  ASSERT_GT(before, 0);
  // A minute: every UDP flow of the first seconds is still within its idle time at the end, so
  // the bound covers what the table of flows may hold at most.
  auto r = lab_->runClient("/usr/bin/python3 " + churn + "60 172.31.255.2 " + kUdpEcho + ":9999 100");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto counts = nlohmann::json::parse(r.output);
  const long after = residentKib(core_->pid());
  ASSERT_GT(after, 0) << "the core ended under load: " << slurp(dir_ + "/core.log");
  // Thousands of flows went through (hundreds on a sanitizer's slower core), well past the
  // table's limit of UDP flows; nearly all were answered.
  const int atLeast = kSanitized ? 500 : 3000;
  EXPECT_GT(counts.at("dns").get<int>(), atLeast) << r.output;
  EXPECT_GT(counts.at("udp").get<int>(), atLeast) << r.output;
  EXPECT_LT(counts.at("dnsLost").get<int>() + counts.at("udpLost").get<int>(), 100) << r.output;
  std::cout << "resident KiB before " << before << ", after " << after << "; flows " << r.output;
  if (!kSanitized) {
    EXPECT_LT(after - before, kGrowthBoundKib) << "KiB before " << before << ", after " << after << " (" << r.output << ")";
  }
}

// The default route moves to a second "physical" interface (Wi-Fi to Ethernet) and the first
// goes down; later it comes back and takes the default route again. Each time the tunnel works
// again by itself within seconds, its server seeing the client come from the interface of the
// moment, and a connection held across the move is ended rather than left to die slowly.
TEST_F(TunUnderLoad, TheTunnelFollowsTheDefaultRouteFromInterfaceToInterface) {
  const std::string internet = lab_->internetNamespace();
  for (const std::string& step :
       {std::string("ip link add eth1 type veth peer name eth1i"), "ip link set eth1i netns " + internet,
        std::string("ip addr add 192.0.2.2/24 dev eth1"), std::string("ip link set eth1 up")})
    ASSERT_EQ(lab_->runClient(step).exitCode, 0) << step;
  ASSERT_EQ(lab_->runInternet("sh -c 'ip addr add 192.0.2.1/24 dev eth1i && ip link set eth1i up'").exitCode, 0);
  ASSERT_EQ(fetchSmall(), "small");
  auto seenFrom = [&](const std::string& address) {
    return slurp(dir_ + "/vless-server.log").find("from " + address + ":") != std::string::npos;
  };
  EXPECT_FALSE(seenFrom("192.0.2.2"));

  struct Move {
    const char* name;
    std::vector<std::string> steps;
    const char* client;  // the client's address as the server sees it afterwards
  };
  const Move moves[] = {
      {"to the second interface, the first going down",
       {"ip route replace default via 192.0.2.1 dev eth1", "ip link set eth0 down"}, "192.0.2.2"},
      {"back to the first, once it is up again",
       {"ip link set eth0 up", "ip route replace default via 198.51.100.1 dev eth0", "ip link set eth1 down"},
       "198.51.100.2"},
  };
  int round = 0;
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    const std::string heldLog = dir_ + "/held-" + std::to_string(round++) + ".log";
    auto held = holdConnection(heldLog);
    std::ofstream(dir_ + "/vless-server.log", std::ios::trunc).flush();
    for (const auto& step : move.steps) ASSERT_EQ(lab_->runClient(step).exitCode, 0) << step;
    std::string last;
    EXPECT_TRUE(waitFor([&] { return (last = fetchSmall()) == "small"; }, 20000)) << last << slurp(dir_ + "/core.log");
    EXPECT_TRUE(seenFrom(move.client)) << slurp(dir_ + "/vless-server.log");
    EXPECT_TRUE(waitFor([&] { return slurp(heldLog).find("dropped") != std::string::npos; }, 10000)) << slurp(heldLog);
  }
}

// A sleep, as far as the core can tell: it is stopped for a minute while its server restarts
// and forgets every connection, and (as when a NAT on the way forgot them too) nothing of the
// old connections reaches the client any more, not even their ends. Once it runs again, new
// connections work at once and the ones held from before the stop are ended instead of hanging
// on a server that no longer knows them.
TEST_F(TunUnderLoad, AfterAStopOfAMinuteStaleConnectionsEndAndNewOnesWork) {
  const std::string heldLog = dir_ + "/held.log";
  auto held = holdConnection(heldLog);
  // The core's connections to its server as they stand now: from here on they are gone.
  auto ports = lab_->runClient(std::string("ss -tnH state established dst ") + kTunLabVlessAddress +
                               ":443 | awk '{print $3}' | sed 's/.*://' | paste -sd, -");
  ASSERT_EQ(ports.exitCode, 0);
  ASSERT_FALSE(ports.output.empty() || ports.output == "\n") << "no connection to the server to forget";
  ports.output.pop_back();
  std::ofstream(dir_ + "/forgotten.nft") << "table inet forgotten {\n chain out {\n  type filter hook output priority 0;\n"
                                            "  ip daddr 198.51.100.2 tcp dport { " << ports.output << " } drop\n }\n}\n";
  ASSERT_EQ(::kill(core_->pid(), SIGSTOP), 0);
  ASSERT_EQ(lab_->runInternet("nft -f " + dir_ + "/forgotten.nft").exitCode, 0) << ports.output;
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(startVlessServer());
  // The length of the stop is what is being tested, not a wait for something.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  ASSERT_EQ(::kill(core_->pid(), SIGCONT), 0);
  std::string last;
  EXPECT_TRUE(waitFor([&] { return (last = fetchSmall()) == "small"; }, 20000)) << last;
  EXPECT_TRUE(waitFor([&] { return slurp(heldLog).find("dropped") != std::string::npos; }, 10000)) << slurp(heldLog);
}

}  // namespace
}  // namespace quillon::core
