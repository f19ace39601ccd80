// Bulk upload of an inner TLS 1.3 connection through VLESS + raw TLS (or REALITY) + Vision, side
// by side in one run: this core (dial by tag) and the reference core's client (a tunnel inbound in front
// of its VLESS outbound), both against the same reference server, to the same TLS sink on
// loopback. The inner TLS client is the same code on both paths (this process, over the
// proxied stream); with Vision both go direct after the handshake, so what is measured is the
// raw copy path. Prints throughput, CPU per GiB (this process plus, for the reference, its
// client process) and the ratios, and how far the slowest run is from the fastest (a path that
// waits instead of computing shows there). The first connection through each client is not
// measured.
//
//   bench_vision_throughput [MiB per run, default 1024] [runs, default 3] [tls|reality, default tls]
//
// With REALITY the server borrows a TLS site of the bench's own on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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
#include "core/security/tls.h"
#include "core/stream/socket_stream.h"
#include "load_sink.h"
#include "peer_process.h"
#include "reference_client.h"
#include "test_ca.h"

namespace asio = boost::asio;
using namespace quillon::core;
using namespace quillon::core::test;
using namespace quillon::core::bench;

namespace {

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// A TLS 1.3 sink process: each connection announces its length in 8 bytes and waits for a byte
// back (a request and its answer first, as HTTPS goes: that is where Vision ends padding, on
// the reference client too, whose reads of a bulk stream may cut its records); the sink reads
// that much and answers with one more byte, so the writer knows every byte arrived.
pid_t startTlsSink(unsigned short port, const TestCa& ca) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx, ca.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
    ::_exit(1);
  int ls = listenOnLoopbackOrExit(port, 16);
  std::vector<char> buf(1 << 20);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      std::uint64_t want = 0, got = 0;
      std::size_t head = 0;
      while (head < 8) {
        int n = SSL_read(s, reinterpret_cast<char*>(&want) + head, static_cast<int>(8 - head));
        if (n <= 0) break;
        head += static_cast<std::size_t>(n);
      }
      char ready = 1;
      SSL_write(s, &ready, 1);
      while (got < want) {
        int n = SSL_read(s, buf.data(), static_cast<int>(std::min<std::uint64_t>(buf.size(), want - got)));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      char done = 1;
      SSL_write(s, &done, 1);
    }
    SSL_free(s);
    ::close(c);
  }
}

// The TLS site REALITY borrows: it only has to answer handshakes, one process per connection so
// that a connection the REALITY server keeps open holds nobody else up.
pid_t startSite(unsigned short port, const TestCa& ca) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGCHLD, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, ca.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
    ::_exit(1);
  int ls = listenOnLoopbackOrExit(port, 16);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    if (::fork() == 0) {
      SSL* s = SSL_new(ctx);
      SSL_set_fd(s, c);
      char byte;
      if (SSL_accept(s) == 1)
        while (SSL_read(s, &byte, 1) > 0) {
        }
      ::_exit(0);
    }
    ::close(c);
  }
}

struct Sample {
  double seconds = 0, cpu = 0;
};

struct Spread {
  double fastest = 0, slowest = 0;
  void add(double seconds) {
    fastest = fastest == 0 ? seconds : std::min(fastest, seconds);
    slowest = std::max(slowest, seconds);
  }
  double ratio() const { return fastest > 0 ? slowest / fastest : 0; }
};

// Inner TLS over `carried`, then the length, the bytes, and the sink's acknowledgement.
asio::awaitable<Sample> upload(StreamPtr carried, std::size_t bytes, std::shared_ptr<TlsClient> tls) {
  auto inner = co_await tls->handshakeOver(carried, CancelScope::make());
  if (!inner) {
    std::fprintf(stderr, "inner tls: %s\n", inner.error().text().c_str());
    std::abort();
  }
  std::vector<char> chunk(256 * 1024, 'x');
  std::uint64_t length = bytes;
  co_await writeAll(**inner, asio::buffer(&length, 8));
  char ready;
  auto go = co_await readExactly(**inner, asio::buffer(&ready, 1));
  if (go.ec) std::abort();
  for (std::size_t left = bytes; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    auto w = co_await writeAll(**inner, asio::buffer(chunk.data(), n));
    if (w.ec) std::abort();
    left -= n;
  }
  char done;
  auto r = co_await (*inner)->readSome(asio::buffer(&done, 1));
  if (r.bytes != 1) std::fprintf(stderr, "no acknowledgement from the sink\n");
  (*inner)->close();
  co_return Sample{};
}

asio::awaitable<Sample> viaCore(InstancePtr instance, std::string target, std::size_t bytes, std::shared_ptr<TlsClient> tls) {
  double cpu0 = ownCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto s = co_await dial(instance, "proxy", target);
  if (!s) {
    std::fprintf(stderr, "core: %s\n", s.error().text().c_str());
    std::abort();
  }
  StreamPtr carried = *s;
  co_await upload(carried, bytes, tls);
  auto t1 = std::chrono::steady_clock::now();
  co_return Sample{std::chrono::duration<double>(t1 - t0).count(), ownCpuSeconds() - cpu0};
}

asio::awaitable<Sample> viaReference(unsigned short port, std::size_t bytes, std::shared_ptr<TlsClient> tls, pid_t client) {
  double cpu0 = ownCpuSeconds() + cpuSecondsOf(client);
  auto t0 = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  StreamPtr carried = std::make_shared<SocketStream>(std::move(socket));
  co_await upload(carried, bytes, tls);
  auto t1 = std::chrono::steady_clock::now();
  co_return Sample{std::chrono::duration<double>(t1 - t0).count(), ownCpuSeconds() + cpuSecondsOf(client) - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t bytes = mib << 20;
  TempDir dir;
  TestCa ca;
  if (!makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  const unsigned short sinkPort = freePort(), serverPort = freePort(), clientPort = freePort();
  pid_t sink = startTlsSink(sinkPort, ca);

  const bool reality = argc > 3 && std::string(argv[3]) == "reality";
  const unsigned short sitePort = freePort();
  pid_t site = reality ? startSite(sitePort, ca) : -1;

  const std::string vision = R"("flow":"xtls-rprx-vision")";
  std::string serverStream, stream;
  if (reality) {
    auto keys = crypto::x25519Generate();
    serverStream = R"({"network":"raw","security":"reality","realitySettings":{"target":"127.0.0.1:)" + std::to_string(sitePort) +
                   R"(","serverNames":["localhost"],"privateKey":")" + base64UrlEncode(keys.privateKey) + R"(","shortIds":[""]}})";
    stream = R"({"network":"raw","security":"reality","realitySettings":{"serverName":"localhost","fingerprint":"chrome","password":")" +
             base64UrlEncode(keys.publicKey) + R"("}})";
  } else {
    serverStream = R"({"network":"raw","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + ca.serverCert +
                   R"(","keyFile":")" + ca.serverKey + R"("}]}})";
    stream = R"({"network":"raw","security":"tls","tlsSettings":{"serverName":"localhost"}})";
  }
  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << serverPort
      << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser << R"(",)" << vision
      << R"(}],"decryption":"none"},"streamSettings":)" << serverStream << R"(}],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  const std::string outbound = R"({"tag":"proxy","protocol":"vless","settings":{"address":"127.0.0.1","port":)" +
                               std::to_string(serverPort) + R"(,"id":")" + kUser + R"(",)" + vision +
                               R"(,"encryption":"none"},"streamSettings":)" + stream + "}";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  auto client = server.waitForPort(serverPort, 10000)
                    ? startReferenceClient(dir.path(), "client", clientPort, sinkPort, outbound)
                    : nullptr;
  if (!client) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  // The core on a thread of its own, the application (the inner TLS) on another, as the
  // engine's connections reach the core from elsewhere.
  asio::io_context io, app;
  auto guard = asio::make_work_guard(io);
  auto appGuard = asio::make_work_guard(app);
  std::thread worker([&] { io.run(); });
  std::thread appWorker([&] { app.run(); });
  auto config = loadConfig(R"({"outbounds":[)" + outbound + "]}");
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  auto instance = Instance::create(io.get_executor(), *config);
  if (!instance || !(*instance)->start()) return 1;
  auto tls = TlsClient::create("localhost", {});
  if (!tls) return 1;
  const std::string target = "tcp:127.0.0.1:" + std::to_string(sinkPort);
  // The reference server holds the first REALITY connection it takes for seconds, until it has
  // learnt from its target what a real site sends after a handshake (it asks the target once
  // it starts). That is the server starting, not a client's speed, and it lands on whichever
  // client comes first: one empty exchange through each before anything is measured.
  auto firstOurs = asio::co_spawn(app, viaCore(*instance, target, 0, *tls), asio::use_future).get();
  auto firstTheirs = asio::co_spawn(app, viaReference(clientPort, 0, *tls, client->pid()), asio::use_future).get();
  Sample ours, theirs;
  // A path that waits instead of computing shows as one run far slower than the others.
  Spread ourRuns, theirRuns;
  for (int r = 0; r < runs; ++r) {
    auto a = asio::co_spawn(app, viaCore(*instance, target, bytes, *tls), asio::use_future).get();
    auto b = asio::co_spawn(app, viaReference(clientPort, bytes, *tls, client->pid()), asio::use_future).get();
    ours.seconds += a.seconds;
    ours.cpu += a.cpu;
    ourRuns.add(a.seconds);
    theirs.seconds += b.seconds;
    theirs.cpu += b.cpu;
    theirRuns.add(b.seconds);
  }
  const double gib = static_cast<double>(bytes) * runs / (1u << 30);
  const double ourRate = gib * 8 / ours.seconds, theirRate = gib * 8 / theirs.seconds;
  std::printf("bulk upload of inner TLS 1.3, VLESS + raw %s + Vision on loopback, %zu MiB x %d\n", reality ? "REALITY" : "TLS",
              mib, runs);
  std::printf("  quillon core (dial by tag): %6.2f Gbit/s  %6.2f CPU s/GiB (this process: inner TLS and core)\n", ourRate,
              ours.cpu / gib);
  std::printf("  reference client (tunnel):  %6.2f Gbit/s  %6.2f CPU s/GiB (this process's inner TLS plus the client)\n",
              theirRate, theirs.cpu / gib);
  std::printf("  ratio quillon/reference: throughput %.2f, CPU per GiB %.2f\n", ourRate / theirRate,
              (ours.cpu / gib) / (theirs.cpu / gib));
  std::printf("  slowest run / fastest run: quillon %.2f, reference %.2f\n", ourRuns.ratio(), theirRuns.ratio());
  std::printf(
      "  first connection of each, not measured (a REALITY server holds its first while it learns its target):\n"
      "  quillon %.3f s, reference %.3f s\n",
      firstOurs.seconds, firstTheirs.seconds);
  asio::co_spawn(io, (*instance)->close(), asio::use_future).get();
  guard.reset();
  appGuard.reset();
  worker.join();
  appWorker.join();
  for (pid_t p : {sink, site}) {
    if (p <= 0) continue;
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  return 0;
}
