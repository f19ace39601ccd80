// VLESS over REALITY on raw TCP, side by side in one run against the same reference server on
// loopback (its target site a TLS tunnel of its own): this core (dial by tag) and the
// reference core's own client (a tunnel inbound into its VLESS outbound). Connect time is a
// whole new connection until the far end's first answer byte (TCP, REALITY, VLESS); then bulk
// upload with CPU time per GiB. Prints each and the ratios.
//
//   bench_reality_throughput [MiB per run, default 512] [runs, default 3] [connects, default 40]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base64url.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core_runner.h"
#include "core_send.h"
#include "load_sink.h"
#include "peer_process.h"
#include "reference_client.h"
#include "test_ca.h"
#include "two_way_peer.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;
using namespace quillon::core::bench;

namespace {

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Behind the target site's tunnel: a process per connection that reads until the peer is
// gone. The site's side of every REALITY handshake lands here and sends nothing; a sink that
// serves connections one by one would keep the next handshake waiting.
void holdUntilGone(int connection) {
  char buf[4096];
  while (::read(connection, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int connects = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::size_t bytes = mib << 20;
  TempDir dir;
  TestCa ca;
  if (!makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  auto keys = crypto::x25519Generate();
  const std::string password = base64UrlEncode(keys.publicKey);
  unsigned short sinkPort = freePort(), siteBackend = freePort(), sitePort = freePort(), serverPort = freePort(),
                 clientPort = freePort();
  pid_t sink = startSink(sinkPort);
  pid_t siteSink = startForkingServer(siteBackend, holdUntilGone);

  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << sitePort
      << R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" << siteBackend
      << R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
      << ca.serverCert << R"(","keyFile":")" << ca.serverKey << R"("}]}}},
        {"listen":"127.0.0.1","port":)" << serverPort << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser
      << R"("}],"decryption":"none"},"streamSettings":{"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)"
      << sitePort << R"(","serverNames":["localhost"],"privateKey":")" << base64UrlEncode(keys.privateKey) << R"(","shortIds":[""]}}}],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  const std::string reality =
      R"("streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"localhost","fingerprint":"chrome","password":")" +
      password + R"("}})";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  auto client = server.waitForPort(serverPort, 10000)
                    ? startReferenceClient(dir.path(), "client", clientPort, sinkPort,
                                           R"({"protocol":"vless","settings":{"address":"127.0.0.1","port":)" +
                                               std::to_string(serverPort) + R"(,"id":")" + kUser +
                                               R"(","encryption":"none"},)" + reality + "}")
                    : nullptr;
  if (!client) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  CoreRunner core;
  InstancePtr instance = core.start(
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},)" + reality + "}");
  if (!instance) return 1;
  const std::string target = "tcp:127.0.0.1:" + std::to_string(sinkPort);

  // The first REALITY connection to a server waits for it to learn its target; not measured.
  core.run(sendThroughCore(instance, target, 0));
  sendThroughPort(clientPort, 0);

  double ourConnect = 0, theirConnect = 0;
  for (int i = 0; i < connects; ++i) {
    ourConnect += core.run(sendThroughCore(instance, target, 0));
    theirConnect += sendThroughPort(clientPort, 0);
  }
  double ourSeconds = 0, theirSeconds = 0, ourCpu = 0, theirCpu = 0;
  for (int i = 0; i < runs; ++i) {
    double cpu0 = ownCpuSeconds();
    ourSeconds += core.run(sendThroughCore(instance, target, bytes));
    ourCpu += ownCpuSeconds() - cpu0;
    double peer0 = cpuSecondsOf(client->pid());
    theirSeconds += sendThroughPort(clientPort, bytes);
    theirCpu += cpuSecondsOf(client->pid()) - peer0;
  }
  const double gib = static_cast<double>(bytes) * runs / (1u << 30);
  const double ourRate = gib * 8 / ourSeconds, theirRate = gib * 8 / theirSeconds;
  std::printf("VLESS over REALITY (raw, chrome) on loopback\n");
  std::printf("  connect until first answer, %d connections:\n", connects);
  std::printf("    quillon core:     %7.2f ms\n", ourConnect * 1000 / connects);
  std::printf("    reference client: %7.2f ms\n", theirConnect * 1000 / connects);
  std::printf("  bulk upload, %zu MiB x %d:\n", mib, runs);
  std::printf("    quillon core:     %6.2f Gbit/s  %6.2f CPU s/GiB (whole process, writer included)\n", ourRate, ourCpu / gib);
  std::printf("    reference client: %6.2f Gbit/s  %6.2f CPU s/GiB (client process only)\n", theirRate, theirCpu / gib);
  std::printf("  ratio quillon/reference: connect time %.2f, throughput %.2f, CPU per GiB %.2f\n",
              ourConnect / theirConnect, ourRate / theirRate, ourCpu / theirCpu);
  for (pid_t p : {sink, siteSink}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  return 0;
}
