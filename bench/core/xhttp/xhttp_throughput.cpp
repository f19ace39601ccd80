// VLESS over xhttp over TLS or REALITY, side by side in one run against the same reference server on
// loopback: this core (dial by tag) and the reference core's client (a tunnel inbound into its
// VLESS outbound). Measures the time to set up a connection and get a first answer, bulk
// download and bulk upload, and prints the ratios.
//
//   bench_xhttp_throughput [MiB per run, default 256] [runs, default 3] [mode, default auto]
//                          [security: tls (default) or reality]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "core_runner.h"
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

// Must be the same in the server's client list and in the outbound that both clients share, or the
// server refuses the connection.
constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// One client's way to the peer: a connected byte stream with blocking-style helpers.
struct Way {
  std::function<bool(const void*, std::size_t)> write;
  std::function<std::size_t(void*, std::size_t)> read;  // 0 at the end
  std::function<void()> close;
};

// Returns seconds for: the whole exchange of `bytes` in direction `dir`.
double exchange(Way& w, char dir, std::uint64_t bytes) {
  auto t0 = std::chrono::steady_clock::now();
  char head[9];
  head[0] = dir;
  // The count sits at offset 1, which is not aligned for a 64-bit integer, hence the memcpy
  // instead of a store through a pointer.
  std::memcpy(head + 1, &bytes, 8);
  if (!w.write(head, 9)) std::abort();
  std::vector<char> buf(256 * 1024, 'x');
  if (dir == 'u') {
    for (std::uint64_t left = bytes; left > 0;) {
      // Since a write takes all or fails, subtracting n is exact: 600 KiB goes out as 256, 256 and
      // 88 KiB.
      std::size_t n = std::min<std::uint64_t>(left, buf.size());
      if (!w.write(buf.data(), n)) std::abort();
      left -= n;
    }
    // One byte from the peer ends an upload, so data still buffered along the way is not counted
    // as delivered.
    if (w.read(buf.data(), 1) != 1) std::fprintf(stderr, "no acknowledgement from the peer\n");
  } else {
    for (std::uint64_t got = 0; got < bytes;) {
      // Chunks arrive in whatever size the stream yields, so the loop counts bytes and not reads.
      std::size_t n = w.read(buf.data(), buf.size());
      if (n == 0) {
        std::fprintf(stderr, "download ended early\n");
        break;
      }
      got += n;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The TCP connection is made before the Way is returned, so a caller that times this call includes
// it.
Way referenceWay(unsigned short port) {
  int s = connectToLoopback(port);
  return Way{[s](const void* p, std::size_t n) {
               const char* c = static_cast<const char*>(p);
               // The kernel may accept only part of the data; the loop advances until all n bytes
               // are taken, which the contract of write demands.
               while (n > 0) {
                 ssize_t w = ::write(s, c, n);
                 if (w <= 0) return false;
                 c += w;
                 n -= static_cast<std::size_t>(w);
               }
               return true;
             },
             [s](void* p, std::size_t n) {
               // End of stream (0) and an error (-1) both become 0, the one end signal that
               // exchange() knows.
               ssize_t r = ::read(s, p, n);
               return r > 0 ? static_cast<std::size_t>(r) : 0;
             },
             [s] { ::close(s); }};
}

// Reports a failed dial on stderr and turns it into a null stream, so that coreWay has a single
// value to test. The parameters are copies because the coroutine outlives the call expression that
// starts it.
asio::awaitable<StreamPtr> dialOrNull(InstancePtr instance, std::string target) {
  auto s = co_await dial(instance, "proxy", target);
  if (!s) {
    std::fprintf(stderr, "core: %s\n", s.error().text().c_str());
    co_return nullptr;
  }
  co_return *s;
}

Way coreWay(asio::io_context& io, InstancePtr instance, const std::string& target) {
  // Blocks until the dial has finished on the thread that runs io. Calling this, or the helpers
  // below, from that thread would deadlock, as it would wait for its own work.
  StreamPtr stream = asio::co_spawn(io, dialOrNull(instance, target), asio::use_future).get();
  if (!stream) std::abort();
  // io is held by reference and has to outlive the Way, while the captured StreamPtr keeps the
  // stream alive. The caller's buffer needs no copy, since get() returns only after the write is
  // done.
  return Way{[&io, stream](const void* p, std::size_t n) {
               auto r = asio::co_spawn(io, writeAll(*stream, asio::buffer(p, n)), asio::use_future).get();
               return !r.ec;
             },
             [&io, stream](void* p, std::size_t n) {
               auto r = asio::co_spawn(io, stream->readSome(asio::buffer(p, n)), asio::use_future).get();
               return r.bytes;
             },
             [stream] { stream->close(); }};
}

// Sums of seconds: setup over kSetups connections, down and up over the runs. The division comes
// only when printing.
struct Totals {
  double setup = 0, down = 0, up = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string mode = argc > 3 ? argv[3] : "auto";
  const bool reality = argc > 4 && std::string(argv[4]) == "reality";
  // Widened to 64 bits before the shift, matching the 8-byte count in the header; 256 MiB becomes
  // 268435456.
  const std::uint64_t bytes = std::uint64_t(mib) << 20;
  constexpr int kSetups = 20;
  TempDir dir;
  TestCa ca;
  if (!makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  unsigned short peerPort = freePort(), serverPort = freePort(), clientPort = freePort(), sitePort = freePort();
  pid_t peer = startTwoWayPeer(peerPort);
  // A fragment without outer braces, to be joined with a security fragment inside streamSettings.
  // Server and clients use the same text, so path and mode cannot drift apart.
  const std::string xhttp = R"("network":"xhttp","xhttpSettings":{"path":"/xh","mode":")" + mode + R"("})";
  const std::string certificates = R"("certificates":[{"certificateFile":")" + ca.serverCert + R"(","keyFile":")" +
                                   ca.serverKey + R"("}])";
  // REALITY borrows the handshake of a site: a TLS-terminating tunnel in front of the peer,
  // which holds the connection while it waits for its 9 bytes.
  auto keys = crypto::x25519Generate();
  std::string serverSecurity = R"("security":"tls","tlsSettings":{)" + certificates + "}";
  std::string clientSecurity = R"("security":"tls","tlsSettings":{"serverName":"localhost"})";
  std::string site;
  // Replaces both security fragments together, as they have to match: the server holds the private
  // key and the clients get its public half in "password", with the same server name on each side.
  if (reality) {
    serverSecurity = R"("security":"reality","realitySettings":{"target":"127.0.0.1:)" + std::to_string(sitePort) +
                     R"(","serverNames":["localhost"],"privateKey":")" + base64UrlEncode(keys.privateKey) +
                     R"(","shortIds":[""]})";
    clientSecurity = R"("security":"reality","realitySettings":{"serverName":"localhost","password":")" +
                     base64UrlEncode(keys.publicKey) + R"(","shortId":""})";
    // Starts with a comma because it is appended after the VLESS inbound. With plain TLS it stays
    // empty and the server has that one inbound.
    site = R"(,{"listen":"127.0.0.1","port":)" + std::to_string(sitePort) +
           R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(peerPort) +
           R"(,"network":"tcp"},"streamSettings":{"network":"raw","security":"tls","tlsSettings":{)" + certificates + "}}}";
  }

  std::ofstream(dir.path() + "/server.json")
      << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << serverPort
      << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUser << R"("}],"decryption":"none"},"streamSettings":{)"
      << xhttp << "," << serverSecurity << "}}" << site << R"(],
        "outbounds":[{"protocol":"freedom","settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}]})";
  // One text configures both the reference client and the core, so they dial the same server with
  // identical settings.
  const std::string outbound =
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},"streamSettings":{)" +
      xhttp + "," + clientSecurity + "}}";
  PeerProcess server(QUILLON_XRAY_PATH, {"run", "-c", dir.path() + "/server.json"}, dir.path() + "/server.log");
  // The client is started only once the server listens. A server that does not come up leaves a
  // null client, so the one check below covers both failures.
  auto client = server.waitForPort(serverPort, 10000)
                    ? startReferenceClient(dir.path(), "client", clientPort, peerPort, outbound)
                    : nullptr;
  if (!client) {
    std::fprintf(stderr, "reference processes did not start (logs in %s)\n", dir.path().c_str());
    return 1;
  }

  CoreRunner core;
  InstancePtr instance = core.start(outbound);
  if (!instance) return 1;
  const std::string target = "tcp:127.0.0.1:" + std::to_string(peerPort);

  Totals ours, theirs;
  // Set-ups are timed from before open(), so they include connecting and the handshakes. For the
  // bulk runs open() lies outside the time, because exchange() starts its own clock.
  auto measure = [&](const std::function<Way()>& open, Totals& t) {
    for (int i = 0; i < kSetups; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      Way w = open();
      // Asking for a single byte ends the exchange at the first answer, so the time is that of
      // set-up plus one round through the peer.
      exchange(w, 'd', 1);
      t.setup += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      w.close();
    }
    for (int i = 0; i < runs; ++i) {
      // Download and upload each get a fresh connection, as the header with direction and count is
      // sent once at the start of each.
      Way d = open();
      t.down += exchange(d, 'd', bytes);
      d.close();
      Way u = open();
      t.up += exchange(u, 'u', bytes);
      u.close();
    }
  };
  // One unmeasured exchange each first: the reference server holds the very first stream-one
  // session over REALITY for about 10 s, whichever client opens it.
  for (auto open : {std::function<Way()>([&] { return referenceWay(clientPort); }),
                    std::function<Way()>([&] { return coreWay(core.io(), instance, target); })}) {
    Way w = open();
    exchange(w, 'd', 1);
    w.close();
  }
  measure([&] { return coreWay(core.io(), instance, target); }, ours);
  measure([&] { return referenceWay(clientPort); }, theirs);

  // Decimal gigabits over all runs: 256 MiB x 3 gives 268435456 * 3 * 8 / 1e9 = 6.44, so 2 s of
  // download in total prints as 3.22 Gbit/s.
  const double gbit = static_cast<double>(bytes) * runs * 8 / 1e9;
  std::printf("VLESS over xhttp (mode %s) over %s on loopback, %zu MiB x %d, %d set-ups\n", mode.c_str(),
              reality ? "REALITY" : "TLS", mib, runs, kSetups);
  std::printf("                        set-up+first byte   download      upload\n");
  // Total seconds become the mean in milliseconds: 0.5 s over 20 set-ups is 25 ms.
  std::printf("  quillon core:         %8.2f ms      %6.2f Gbit/s %6.2f Gbit/s\n", ours.setup * 1000 / kSetups,
              gbit / ours.down, gbit / ours.up);
  std::printf("  reference client:     %8.2f ms      %6.2f Gbit/s %6.2f Gbit/s\n", theirs.setup * 1000 / kSetups,
              gbit / theirs.down, gbit / theirs.up);
  // Set-up is a ratio of times, so below 1 the core is quicker. For the transfers the times are
  // swapped, which gives the ratio of throughputs, and there above 1 means the core is faster.
  std::printf("  ratio quillon/reference: set-up time %.2f, download %.2f, upload %.2f\n", ours.setup / theirs.setup,
              theirs.down / ours.down, theirs.up / ours.up);
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  return 0;
}
