// VLESS over gRPC over TLS, side by side in one run against the same reference server on
// loopback: this core (dial by tag) and the reference core's own client (a tunnel inbound into
// its VLESS outbound). Both clients share one HTTP/2 connection per server, so set-up is
// measured twice: the first connection (TCP, TLS, HTTP/2 and the call) and later ones (a new
// call on the open connection), each until the first byte of an answer. Then bulk download
// and upload, and downloads by several connections at once over the shared connection.
// Prints each and the ratios.
//
// With "reality", the security is REALITY instead (borrowing the handshake of a site of the
// bench's own: the reference's TLS tunnel in front of the target).
//
//   bench_grpc_throughput [MiB per run, default 256] [runs, default 3] [multi: 0 or 1, default 0]
//                         [tls | reality, default tls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base64url.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "peer_process.h"
#include "test_ca.h"
#include "two_way_peer.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;
using namespace quillon::core::bench;

namespace {

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";
using Clock = std::chrono::steady_clock;

// A step that failed; main stops there and still stops the processes it started.
struct BenchFailure {};
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  throw BenchFailure{};
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A connection through one of the clients, used blocking-style from the main thread.
struct Connection {
  std::function<bool(const void*, std::size_t)> write;
  std::function<std::size_t(void*, std::size_t)> read;  // 0 at the end
  std::function<void()> close;
};

Connection throughReference(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot reach the reference client");
  return {[s](const void* p, std::size_t n) {
            for (auto* c = static_cast<const char*>(p); n > 0;) {
              ssize_t w = ::write(s, c, n);
              if (w <= 0) return false;
              c += w;
              n -= static_cast<std::size_t>(w);
            }
            return true;
          },
          [s](void* p, std::size_t n) {
            ssize_t r = ::read(s, p, n);
            return r > 0 ? static_cast<std::size_t>(r) : std::size_t(0);
          },
          [s] { ::close(s); }};
}

asio::awaitable<StreamPtr> dialThrough(InstancePtr instance, std::string target) {
  auto s = co_await dial(instance, "proxy", target);
  if (!s) {
    std::fprintf(stderr, "core: %s\n", s.error().text().c_str());
    co_return nullptr;
  }
  co_return *s;
}

Connection throughCore(asio::io_context& io, InstancePtr instance, const std::string& target) {
  StreamPtr s = asio::co_spawn(io, dialThrough(instance, target), asio::use_future).get();
  if (!s) fail("this core did not connect");
  return {[&io, s](const void* p, std::size_t n) {
            return !asio::co_spawn(io, writeAll(*s, asio::buffer(p, n)), asio::use_future).get().ec;
          },
          [&io, s](void* p, std::size_t n) { return asio::co_spawn(io, s->readSome(asio::buffer(p, n)), asio::use_future).get().bytes; },
          [s] { s->close(); }};
}

// Orders `length` bytes in direction `dir` and moves them; seconds until the last one.
double transfer(Connection& c, char dir, std::uint64_t length) {
  auto t0 = Clock::now();
  char order[9] = {dir};
  std::memcpy(order + 1, &length, 8);
  if (!c.write(order, sizeof order)) fail("write failed");
  std::vector<char> buf(256 * 1024, 'u');
  if (dir == 'u') {
    for (std::uint64_t left = length; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!c.write(buf.data(), n)) fail("write failed");
      left -= n;
    }
    if (c.read(buf.data(), 1) != 1) std::fprintf(stderr, "upload not acknowledged\n");
  } else {
    for (std::uint64_t got = 0; got < length;) {
      std::size_t n = c.read(buf.data(), buf.size());
      if (n == 0) {
        std::fprintf(stderr, "download ended early: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(length));
        break;
      }
      got += n;
    }
  }
  return since(t0);
}

struct Totals {
  double first = 0, later = 0, down = 0, up = 0, parallelDown = 0;
};

// Connections at once, each downloading its share: they all share one HTTP/2 connection.
constexpr int kParallel = 4;

constexpr int kLaterSetups = 20;

// `open` gives a connection through the client; its first call is on a client that has no
// HTTP/2 connection yet.
void measure(const std::function<Connection()>& open, std::uint64_t bytes, int runs, Totals& t) {
  auto t0 = Clock::now();
  Connection first = open();
  transfer(first, 'd', 1);
  t.first = since(t0);
  first.close();
  for (int i = 0; i < kLaterSetups; ++i) {
    t0 = Clock::now();
    Connection c = open();
    transfer(c, 'd', 1);
    t.later += since(t0) / kLaterSetups;
    c.close();
  }
  for (int i = 0; i < runs; ++i) {
    Connection d = open();
    t.down += transfer(d, 'd', bytes);
    d.close();
    Connection u = open();
    t.up += transfer(u, 'u', bytes);
    u.close();
    std::vector<Connection> each;
    for (int k = 0; k < kParallel; ++k) each.push_back(open());
    auto t1 = Clock::now();
    std::vector<std::thread> movers;
    std::atomic<bool> broke{false};
    for (auto& c : each)
      movers.emplace_back([&c, &broke, bytes] {
        try {
          transfer(c, 'd', bytes / kParallel);
        } catch (const BenchFailure&) {
          broke = true;
        }
      });
    for (auto& m : movers) m.join();
    if (broke) throw BenchFailure{};
    t.parallelDown += since(t1);
    for (auto& c : each) c.close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool multi = argc > 3 && std::atoi(argv[3]) != 0;
  const bool reality = argc > 4 && std::string(argv[4]) == "reality";
  const std::uint64_t bytes = std::uint64_t(mib) << 20;
  TempDir dir;
  TestCa ca;
  if (!makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  unsigned short targetPort = freePort(), serverPort = freePort(), clientPort = freePort(), sitePort = freePort();
  pid_t target = startTwoWayPeer(targetPort);
  const std::string grpc = std::string(R"("network":"grpc","grpcSettings":{"serviceName":"gun","multiMode":)") +
                           (multi ? "true" : "false") + "}";
  const std::string tlsServer = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + ca.serverCert +
                                R"(","keyFile":")" + ca.serverKey + R"("}]})";
  auto keys = crypto::x25519Generate();
  const std::string serverSecurity =
      reality ? R"(,"security":"reality","realitySettings":{"target":"127.0.0.1:)" + std::to_string(sitePort) +
                    R"(","serverNames":["localhost"],"privateKey":")" + base64UrlEncode(keys.privateKey) + R"(","shortIds":[""]})"
              : tlsServer;
  const std::string clientSecurity =
      reality ? R"(,"security":"reality","realitySettings":{"serverName":"localhost","fingerprint":"chrome","password":")" +
                    base64UrlEncode(keys.publicKey) + R"(","shortId":""})"
              : R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  // The site: a TLS tunnel to the target, which holds a connection that orders nothing and
  // stays silent (a site that drops the connection at once fails REALITY's checks of it).
  const std::string site = R"({"listen":"127.0.0.1","port":)" + std::to_string(sitePort) +
                           R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(targetPort) +
                           R"(,"network":"tcp"},"streamSettings":{"network":"raw")" + tlsServer + "}}";

  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[)" << site << R"(,{"listen":"127.0.0.1","port":)" << serverPort
      << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser << R"("}],"decryption":"none"},"streamSettings":{)"
      << grpc << serverSecurity << R"(}}],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  const std::string outbound = R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                               std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser +
                               R"(","encryption":"none"}]}]},"streamSettings":{)" + grpc + clientSecurity + "}}";
  std::ofstream(dir.path() + "/client.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << clientPort
      << R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" << targetPort
      << R"(,"network":"tcp"}}],"outbounds":[)" << outbound << "]}";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  PeerProcess client(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/client.json"}, dir.path() + "/client.log");
  if (!server.waitForPort(serverPort, 10000) || !client.waitForPort(clientPort, 10000)) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < kParallel; ++i) workers.emplace_back([&] { io.run(); });
  auto config = loadConfig(R"({"outbounds":[)" + outbound + "]}");
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().text().c_str());
    return 1;
  }
  const std::string to = "tcp:127.0.0.1:" + std::to_string(targetPort);
  Totals ours, theirs;
  InstancePtr instance;
  bool ok = true;
  try {
    {
      // The server's own first connection costs it more than later ones; neither client pays it.
      auto warm = Instance::create(io.get_executor(), *config);
      if (!warm || !(*warm)->start()) fail("this core did not start");
      Connection c = throughCore(io, *warm, to);
      transfer(c, 'd', 1);
      c.close();
      asio::co_spawn(io, (*warm)->close(), asio::use_future).get();
    }
    auto created = Instance::create(io.get_executor(), *config);
    if (!created || !(*created)->start()) fail("this core did not start");
    instance = *created;
    std::fprintf(stderr, "measuring this core\n");
    measure([&] { return throughCore(io, instance, to); }, bytes, runs, ours);
    std::fprintf(stderr, "measuring the reference client\n");
    measure([&] { return throughReference(clientPort); }, bytes, runs, theirs);
  } catch (const BenchFailure&) {
    ok = false;
  }
  auto stop = [&] {
    if (instance) asio::co_spawn(io, instance->close(), asio::use_future).get();
    guard.reset();
    for (auto& w : workers) w.join();
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
  };
  if (!ok) {
    stop();
    std::fprintf(stderr, "logs in %s\n", dir.path().c_str());
    return 1;
  }

  const double gbit = static_cast<double>(bytes) * runs * 8 / 1e9;
  std::printf("VLESS over gRPC (%s) over %s on loopback, %zu MiB x %d, %d later set-ups\n", multi ? "multi" : "single",
              reality ? "REALITY" : "TLS", mib, runs, kLaterSetups);
  std::printf("                     first set-up  later set-up   download      upload        %d downloads at once\n",
              kParallel);
  std::printf("  quillon core:      %8.2f ms   %8.2f ms   %6.2f Gbit/s %6.2f Gbit/s %6.2f Gbit/s\n", ours.first * 1000,
              ours.later * 1000, gbit / ours.down, gbit / ours.up, gbit / ours.parallelDown);
  std::printf("  reference client:  %8.2f ms   %8.2f ms   %6.2f Gbit/s %6.2f Gbit/s %6.2f Gbit/s\n", theirs.first * 1000,
              theirs.later * 1000, gbit / theirs.down, gbit / theirs.up, gbit / theirs.parallelDown);
  std::printf("  ratio quillon/reference: first set-up time %.2f, later set-up time %.2f, download %.2f, upload %.2f, "
              "%d downloads at once %.2f\n",
              ours.first / theirs.first, ours.later / theirs.later, theirs.down / ours.down, theirs.up / ours.up, kParallel,
              theirs.parallelDown / ours.parallelDown);
  stop();
  return 0;
}
