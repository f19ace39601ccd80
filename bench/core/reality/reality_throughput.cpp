// VLESS over REALITY on raw TCP, side by side in one run against the same reference server on
// loopback (its target site a TLS tunnel of its own): this core (dial by tag) and the
// reference core's own client (a tunnel inbound into its VLESS outbound). Connect time is a
// whole new connection until the far end's first answer byte (TCP, REALITY, VLESS); then bulk
// upload with CPU time per GiB. Prints each and the ratios.
//
//   bench_reality_throughput [MiB per run, default 512] [runs, default 3] [connects, default 40]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "base64url.h"
#include "peer_process.h"
#include "test_ca.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;

namespace {

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The far end, a process of its own with a process per connection (the target site's tunnel
// opens connections to it that never send anything): each connection announces a length in 8
// bytes, the sink reads that much and answers one byte.
pid_t startSink(unsigned short port) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGCHLD, SIG_IGN);
  ::freopen("/dev/null", "w", stdout);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) ::_exit(1);
  std::vector<char> buf(1 << 20);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    if (::fork() != 0) {
      ::close(c);
      continue;
    }
    ::close(ls);
    std::uint64_t want = 0, got = 0;
    if (::recv(c, &want, 8, MSG_WAITALL) == 8) {
      while (got < want) {
        ssize_t n = ::read(c, buf.data(), std::min<std::uint64_t>(buf.size(), want - got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      char done = 1;
      (void)::write(c, &done, 1);
    }
    ::_exit(0);
  }
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = s.rfind(')') + 2;
  // utime and stime: the 12th and 13th fields after the command name.
  for (int field = 0; field < 11; ++field) at = s.find(' ', at) + 1;
  double utime = std::strtod(s.c_str() + at, nullptr);
  double stime = std::strtod(s.c_str() + s.find(' ', at) + 1, nullptr);
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One connection through the reference client's tunnel inbound: `bytes` up, one byte back.
double referenceSend(unsigned short port, std::size_t bytes) {
  auto t0 = Clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::uint64_t length = bytes;
  if (::write(s, &length, 8) != 8) std::abort();
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    ssize_t n = ::write(s, chunk.data(), std::min(left, chunk.size()));
    if (n <= 0) std::abort();
    left -= static_cast<std::size_t>(n);
  }
  char done;
  if (::read(s, &done, 1) != 1) std::fprintf(stderr, "reference: no answer from the sink\n");
  double t = since(t0);
  ::close(s);
  return t;
}

// The same through this core.
asio::awaitable<double> coreSend(InstancePtr instance, std::string target, std::size_t bytes) {
  auto t0 = Clock::now();
  auto s = co_await dial(instance, "proxy", target);
  if (!s) {
    std::fprintf(stderr, "core: %s\n", s.error().text().c_str());
    std::abort();
  }
  std::uint64_t length = bytes;
  co_await writeAll(**s, asio::buffer(&length, 8));
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    auto w = co_await writeAll(**s, asio::buffer(chunk.data(), n));
    if (w.ec) std::abort();
    left -= n;
  }
  char done;
  auto r = co_await (*s)->readSome(asio::buffer(&done, 1));
  if (r.bytes != 1) std::fprintf(stderr, "core: no answer from the sink\n");
  double t = since(t0);
  (*s)->close();
  co_return t;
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
  unsigned short sinkPort = freePort(), sitePort = freePort(), serverPort = freePort(), clientPort = freePort();
  pid_t sink = startSink(sinkPort);

  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << sitePort
      << R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" << sinkPort
      << R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
      << ca.serverCert << R"(","keyFile":")" << ca.serverKey << R"("}]}}},
        {"listen":"127.0.0.1","port":)" << serverPort << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser
      << R"("}],"decryption":"none"},"streamSettings":{"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)"
      << sitePort << R"(","serverNames":["localhost"],"privateKey":")" << base64UrlEncode(keys.privateKey) << R"(","shortIds":[""]}}}],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  const std::string reality = R"("streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"localhost","fingerprint":"chrome","password":")" +
                              password + R"("}})";
  std::ofstream(dir.path() + "/client.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << clientPort
      << R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" << sinkPort
      << R"(,"network":"tcp"}}],"outbounds":[{"protocol":"vless","settings":{"address":"127.0.0.1","port":)" << serverPort
      << R"(,"id":")" << kUser << R"(","encryption":"none"},)" << reality << "}]}";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  PeerProcess client(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/client.json"}, dir.path() + "/client.log");
  if (!server.waitForPort(serverPort, 10000) || !client.waitForPort(clientPort, 10000)) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto config = loadConfig(R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                           std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},)" +
                           reality + "}]}");
  if (!config) return 1;
  auto instance = Instance::create(io.get_executor(), *config);
  if (!instance || !(*instance)->start()) return 1;
  const std::string target = "tcp:127.0.0.1:" + std::to_string(sinkPort);

  // The first REALITY connection to a server waits for it to learn its target; not measured.
  asio::co_spawn(io, coreSend(*instance, target, 0), asio::use_future).get();
  referenceSend(clientPort, 0);

  double ourConnect = 0, theirConnect = 0;
  for (int i = 0; i < connects; ++i) {
    ourConnect += asio::co_spawn(io, coreSend(*instance, target, 0), asio::use_future).get();
    theirConnect += referenceSend(clientPort, 0);
  }
  double ourSeconds = 0, theirSeconds = 0, ourCpu = 0, theirCpu = 0;
  for (int i = 0; i < runs; ++i) {
    double cpu0 = ownCpuSeconds();
    ourSeconds += asio::co_spawn(io, coreSend(*instance, target, bytes), asio::use_future).get();
    ourCpu += ownCpuSeconds() - cpu0;
    double peer0 = cpuSecondsOf(client.pid());
    theirSeconds += referenceSend(clientPort, bytes);
    theirCpu += cpuSecondsOf(client.pid()) - peer0;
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
  std::printf("  ratio quillon/reference: connect time %.2f, throughput %.2f, CPU per GiB %.2f\n", ourConnect / theirConnect,
              ourRate / theirRate, ourCpu / theirCpu);
  asio::co_spawn(io, (*instance)->close(), asio::use_future).get();
  guard.reset();
  worker.join();
  ::kill(sink, SIGKILL);
  ::waitpid(sink, nullptr, 0);
  return 0;
}
