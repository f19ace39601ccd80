// Bulk upload through VLESS to a sink, side by side in one run: this core (dial by tag, the
// path of the engine's own connections) and the reference core's client (a tunnel inbound
// forwarding to its VLESS outbound), both against the same reference server on loopback,
// without TLS (the path beneath it alone) and with it. Prints throughput and CPU time per GiB
// of each client and the ratios.
//
//   bench_vless_throughput [MiB per run, default 1024] [runs, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "core/config/document.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core_send.h"
#include "load_sink.h"
#include "peer_process.h"
#include "test_ca.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;
using namespace quillon::core::bench;

namespace {

// The same id goes into the server's client list, the reference client's outbound and the core's
// own config. A VLESS server accepts only ids it lists, so all three have to agree.
constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Holds one run's wall-clock and CPU seconds, and also serves in main as the running sum over the
// runs, which is why both fields start at zero.
struct Sample {
  double seconds = 0, cpu = 0;
};

// Plain TCP to the reference client's tunnel inbound.
Sample viaReference(unsigned short port, std::size_t bytes, pid_t client) {
  int s = connectToLoopback(port);
  std::vector<char> chunk(256 * 1024, 'x');
  // CPU time is read before the clock starts and again after it stops, so that looking it up does
  // not lengthen the measured seconds.
  double cpu0 = cpuSecondsOf(client);
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t length = bytes;
  // The sink is told the length first, as 8 bytes in host byte order, so it knows after how many
  // bytes to acknowledge.
  if (::write(s, &length, 8) != 8) std::abort();
  for (std::size_t left = bytes; left > 0;) {
    // A write may take only part of the chunk. As each byte is the same 'x', the next write can
    // start at the front of the chunk again and only the count matters: with 300 KiB left, 256 KiB
    // is offered, and if 100 KiB is taken, 200 KiB remain.
    ssize_t n = ::write(s, chunk.data(), std::min(left, chunk.size()));
    if (n <= 0) std::abort();
    left -= static_cast<std::size_t>(n);
  }
  char done;
  // Waiting for the sink's byte keeps the clock running until the data has arrived. Stopping after
  // the last write would count bytes still sitting in socket buffers or in the proxies as
  // delivered.
  if (::read(s, &done, 1) != 1) std::fprintf(stderr, "reference: no acknowledgement from the sink\n");
  auto t1 = std::chrono::steady_clock::now();
  double cpu1 = cpuSecondsOf(client);
  ::close(s);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

// Instance and target are taken by value so that the coroutine frame owns them across the
// suspension. CPU time here covers the whole process, including the code that produces the data.
asio::awaitable<Sample> viaCore(InstancePtr instance, std::string target, std::size_t bytes) {
  double cpu0 = ownCpuSeconds();
  double seconds = co_await sendThroughCore(instance, target, bytes);
  co_return Sample{seconds, ownCpuSeconds() - cpu0};
}

// Connection set-up until the first answer byte: a connection that announces no bytes gets
// the sink's acknowledgement at once. Median milliseconds of `count` in a row.
double medianMs(std::vector<double> v) {
  // Sorts its own copy. With 200 values the result is index 100, the upper of the two middle ones;
  // an empty list gives 0.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double setupViaReference(unsigned short port, int count) {
  std::vector<double> took;
  // Each connection finishes before the next one starts, so the figures show latency and not
  // behaviour under parallel load. Seconds become milliseconds here.
  for (int i = 0; i < count; ++i) took.push_back(sendThroughPort(port, 0) * 1e3);
  return medianMs(took);
}

asio::awaitable<double> setupViaCore(InstancePtr instance, std::string target, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    double seconds = co_await sendThroughCore(instance, target, 0);
    took.push_back(seconds * 1e3);
  }
  co_return medianMs(took);
}

// The TLS part brings its own leading comma, so it can follow "network":"raw" directly, and an
// empty string in its place still leaves valid JSON. The last two braces close streamSettings and
// the inbound.
std::string serverInbound(unsigned short port, const std::string& security, const TestCa& ca) {
  std::string tls = security == "tls" ? R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + ca.serverCert +
                                            R"(","keyFile":")" + ca.serverKey + R"("}]})"
                                      : std::string();
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
         kUser + R"("}],"decryption":"none"},"streamSettings":{"network":"raw")" + tls + "}}";
}

// Returns a complete streamSettings object, used for both the reference client's outbound and the
// core's config, so the two clients differ in implementation and not in transport settings.
std::string clientStream(const std::string& security) {
  return security == "tls" ? R"({"network":"raw","security":"tls","tlsSettings":{"serverName":"localhost"}})"
                           : R"({"network":"raw","security":"none"})";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const std::size_t bytes = mib << 20;
  TempDir dir;
  TestCa ca;
  // The CA has to exist and be named in the environment before the reference processes start,
  // since a process inherits the environment as it stands at its launch.
  if (!makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  const std::vector<std::string> securities = {"none", "tls"};
  unsigned short sinkPort = freePort();
  std::vector<unsigned short> serverPorts, clientPorts;
  // Index i ties the lists together: serverPorts[i] and clientPorts[i] belong to securities[i] in
  // the configs, in the waiting loop and in the measurements.
  for (std::size_t i = 0; i < securities.size(); ++i) {
    serverPorts.push_back(freePort());
    clientPorts.push_back(freePort());
  }
  pid_t sink = startSink(sinkPort);

  std::string serverInbounds, clientInbounds, clientOutbounds, clientRules;
  for (std::size_t i = 0; i < securities.size(); ++i) {
    const std::string& sec = securities[i];
    // JSON arrays allow no trailing comma, so each entry but the first brings one in front.
    const std::string sep = i ? "," : "";
    serverInbounds += sep + serverInbound(serverPorts[i], sec, ca);
    clientInbounds += sep + R"({"tag":"in-)" + sec + R"(","listen":"127.0.0.1","port":)" + std::to_string(clientPorts[i]) +
                      R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(sinkPort) +
                      R"(,"network":"tcp"}})";
    clientOutbounds += sep + R"({"tag":"out-)" + sec + R"(","protocol":"vless","settings":{"address":"127.0.0.1","port":)" +
                       std::to_string(serverPorts[i]) + R"(,"id":")" + kUser + R"(","encryption":"none"},"streamSettings":)" +
                       clientStream(sec) + "}";
    // Pairs in-none with out-none and in-tls with out-tls. Without a matching rule traffic takes
    // the first outbound, and the TLS runs would then measure the plain path.
    clientRules += sep + R"({"inboundTag":["in-)" + sec + R"("],"outboundTag":"out-)" + sec + R"("})";
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the server is started on it.
  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[)" << serverInbounds << R"(],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  std::ofstream(dir.path() + "/client.json") << R"({"log":{"loglevel":"error"},"inbounds":[)" << clientInbounds
                                             << R"(],"outbounds":[)" << clientOutbounds << R"(],"routing":{"rules":[)"
                                             << clientRules << "]}}";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  PeerProcess client(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/client.json"}, dir.path() + "/client.log");
  for (std::size_t i = 0; i < securities.size(); ++i) {
    if (!server.waitForPort(serverPorts[i], 10000) || !client.waitForPort(clientPorts[i], 10000)) {
      std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
      return 1;
    }
  }

  asio::io_context io;
  std::thread worker;
  // Keeps io.run() from returning while no coroutine is pending. Without it the worker could end
  // at once, and the futures waited for below would never become ready.
  auto guard = asio::make_work_guard(io);
  worker = std::thread([&] { io.run(); });
  const std::string target = "tcp:127.0.0.1:" + std::to_string(sinkPort);

  for (std::size_t i = 0; i < securities.size(); ++i) {
    const std::string& sec = securities[i];
    auto config = loadConfig(R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                             std::to_string(serverPorts[i]) + R"(,"users":[{"id":")" + kUser +
                             R"(","encryption":"none"}]}]},"streamSettings":)" + clientStream(sec) + "}]}");
    if (!config) return 1;
    auto instance = Instance::create(io.get_executor(), *config);
    if (!instance || !(*instance)->start()) return 1;
    Sample ours, theirs;
    // The two clients take turns within each run, so a drift in machine load falls on both, and
    // they never compete for the server.
    for (int r = 0; r < runs; ++r) {
      // The worker thread runs the coroutine while main blocks in get(), which also rethrows an
      // exception that leaves it.
      auto a = asio::co_spawn(io, viaCore(*instance, target, bytes), asio::use_future).get();
      auto b = viaReference(clientPorts[i], bytes, client.pid());
      ours.seconds += a.seconds;
      ours.cpu += a.cpu;
      theirs.seconds += b.seconds;
      theirs.cpu += b.cpu;
    }
    // With the defaults this is 1 GiB x 3 = 3, and 6 s in total would give 3 * 8 / 6 = 4.00,
    // counted in units of 2^30 bits.
    const double gib = static_cast<double>(bytes) * runs / (1u << 30);
    const double ourRate = gib * 8 / ours.seconds, theirRate = gib * 8 / theirs.seconds;
    std::printf("bulk upload, VLESS (raw, security %s) on loopback, %zu MiB x %d\n", sec.c_str(), mib, runs);
    std::printf("  quillon core (dial by tag): %6.2f Gbit/s  %6.2f CPU s/GiB (whole process, writer included)\n", ourRate,
                ours.cpu / gib);
    std::printf("  reference client (tunnel):  %6.2f Gbit/s  %6.2f CPU s/GiB (client process only)\n", theirRate,
                theirs.cpu / gib);
    // Above 1 the throughput ratio favours the core; the CPU ratio favours it below 1.
    std::printf("  ratio quillon/reference: throughput %.2f, CPU per GiB %.2f\n", ourRate / theirRate,
                (ours.cpu / gib) / (theirs.cpu / gib));
    const double ourSetup = asio::co_spawn(io, setupViaCore(*instance, target, 200), asio::use_future).get();
    const double theirSetup = setupViaReference(clientPorts[i], 200);
    std::printf("  connection set-up until the first answer byte, median of 200: quillon %.3f ms, reference %.3f ms, ratio %.2f\n",
                ourSetup, theirSetup, ourSetup / theirSetup);
    // Waits for the close to finish on the io thread before the instance goes out of scope and the
    // next security gets a new one.
    asio::co_spawn(io, (*instance)->close(), asio::use_future).get();
  }
  // The guard has to go before the join: while it holds work, io.run() does not return and join
  // would block forever.
  guard.reset();
  worker.join();
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);
  return 0;
}
