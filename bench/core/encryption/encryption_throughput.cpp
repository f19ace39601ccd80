// VLESS encryption on raw TCP, side by side in one run against the same reference server on
// loopback: this core (dial by tag) and the reference core's own client (a tunnel inbound into
// its VLESS outbound), with the same keys and padding (no pauses, so that the times measure
// work, not chosen delays). Set-up time is a whole new connection until the far end's answer
// byte, with a full handshake (1rtt) and on a ticket (0rtt); then bulk upload with CPU time per
// GiB. Prints each and the ratios.
//
//   bench_encryption_throughput [MiB per run, default 512] [runs, default 3] [connects, default 40]
#include <sys/wait.h>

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

#include "core/config/document.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core_runner.h"
#include "core_send.h"
#include "load_sink.h"
#include "peer_process.h"
#include "reference_client.h"
#include "xray_keys.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;
using namespace quillon::core::bench;

namespace {

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kPadding = ".100-111-1111";

std::string vlessOutbound(unsigned short port, const std::string& encryption) {
  return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"users":[{"id":")" + kUser + R"(","encryption":")" + encryption + R"("}]}]},"streamSettings":{"network":"raw"}})";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int connects = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::size_t bytes = mib << 20;
  TempDir dir;
  const auto keys = xrayX25519Pair(QUILLON_XRAY_PATH);
  if (keys.server.empty()) return 1;
  const unsigned short sinkPort = freePort(), serverPort = freePort();
  const unsigned short refPort[2] = {freePort(), freePort()};
  const char* rtt[2] = {"1rtt", "0rtt"};
  pid_t sink = startSink(sinkPort);

  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << serverPort
      << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser << R"("}],"decryption":"mlkem768x25519plus.native.600s)"
      << kPadding << "." << keys.server << R"("},"streamSettings":{"network":"raw"}}],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  std::vector<std::unique_ptr<PeerProcess>> references;
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  for (int m = 0; m < 2; ++m) {
    const std::string encryption = std::string("mlkem768x25519plus.native.") + rtt[m] + kPadding + "." + keys.client;
    references.push_back(startReferenceClient(dir.path(), std::string("client-") + rtt[m], refPort[m], sinkPort,
                                              vlessOutbound(serverPort, encryption)));
  }
  if (!server.waitForPort(serverPort, 10000) || !references[0] || !references[1]) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  CoreRunner core;
  const std::string target = "tcp:127.0.0.1:" + std::to_string(sinkPort);
  InstancePtr instances[2];
  for (int m = 0; m < 2; ++m) {
    const std::string encryption = std::string("mlkem768x25519plus.native.") + rtt[m] + kPadding + "." + keys.client;
    instances[m] = core.start(vlessOutbound(serverPort, encryption));
    if (!instances[m]) return 1;
  }

  std::printf("VLESS encryption (native, X25519 server key) on raw TCP, loopback\n");
  std::printf("set-up, new connection to the sink's answer, median of %d:\n", connects);
  for (int m = 0; m < 2; ++m) {
    // One connection first: it brings the ticket that 0rtt then uses.
    core.run(sendThroughCore(instances[m], target, 0));
    sendThroughPort(refPort[m], 0);
    std::vector<double> ours, theirs;
    for (int i = 0; i < connects; ++i) {
      ours.push_back(core.run(sendThroughCore(instances[m], target, 0)));
      theirs.push_back(sendThroughPort(refPort[m], 0));
    }
    std::printf("  %s: quillon %7.3f ms  reference %7.3f ms  ratio quillon/reference %.2f\n", rtt[m],
                median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs));
  }

  double ourSeconds = 0, theirSeconds = 0, ourCpu = 0, theirCpu = 0;
  for (int i = 0; i < runs; ++i) {
    double c0 = ownCpuSeconds();
    ourSeconds += core.run(sendThroughCore(instances[0], target, bytes));
    ourCpu += ownCpuSeconds() - c0;
    c0 = cpuSecondsOf(references[0]->pid());
    theirSeconds += sendThroughPort(refPort[0], bytes);
    theirCpu += cpuSecondsOf(references[0]->pid()) - c0;
  }
  const double gib = static_cast<double>(bytes) * runs / (1u << 30);
  const double ourRate = gib * 8 / ourSeconds, theirRate = gib * 8 / theirSeconds;
  std::printf("bulk upload, %zu MiB x %d:\n", mib, runs);
  std::printf("  quillon core (dial by tag): %6.2f Gbit/s  %6.2f CPU s/GiB (whole process, writer included)\n", ourRate,
              ourCpu / gib);
  std::printf("  reference client (tunnel):  %6.2f Gbit/s  %6.2f CPU s/GiB (client process only)\n", theirRate,
              theirCpu / gib);
  std::printf("  ratio quillon/reference: throughput %.2f, CPU per GiB %.2f\n", ourRate / theirRate,
              (ourCpu / gib) / (theirCpu / gib));
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);
  return 0;
}
