// Our TLS 1.3 client beside OpenSSL's (the core's TlsClient), in one run, against the same
// OpenSSL server on loopback (its own thread): handshakes per second and bulk throughput in
// both directions, with the ratios ours / OpenSSL's. Both sides use TLS_AES_128_GCM_SHA256 and
// X25519, so the clients do the same work.
//
//   bench_tls13 [MiB per run, default 512] [runs, default 3] [handshakes per run, default 300]
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/security/tls.h"
#include "core/security/tls13/tls13_client.h"
#include "core/stream/socket_stream.h"
#include "peer_process.h"
#include "test_ca.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace quillon::core;
using quillon::Error;
using quillon::Result;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a failed connection
// ends its own coroutine quietly.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Per connection: 'u' + 8-byte length: the client sends that much, the server answers one
// byte; 'd' + length: the server sends that much; 'h': the handshake only.
asio::awaitable<void> serveOne(asio::ip::tcp::socket socket, ssl::context& ctx) {
  ssl::stream<asio::ip::tcp::socket> s(std::move(socket), ctx);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, nothrow);
  if (hec) co_return;
  unsigned char head[9];
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(head), nothrow);
  if (rec) co_return;
  std::uint64_t length = 0;
  // The length is big-endian, as bulk() writes it: the bytes 0 0 0 0 0 16 0 0 give 16 << 16 =
  // 1,048,576.
  for (int i = 1; i < 9; ++i) length = (length << 8) | head[i];
  std::vector<unsigned char> buf(256 * 1024, 'x');
  if (head[0] == 'u') {
    for (std::uint64_t got = 0; got < length;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (ec) co_return;
      got += n;
    }
    unsigned char done = 1;
    co_await asio::async_write(s, asio::buffer(&done, 1), nothrow);
  } else if (head[0] == 'd') {
    for (std::uint64_t left = length; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow);
      if (ec) co_return;
      // async_write completes without an error only when all n bytes are written, so w need not be
      // looked at.
      left -= n;
    }
  }
  // The client closes; wait for that.
  co_await s.async_read_some(asio::buffer(buf.data(), 1), nothrow);
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, ssl::context& ctx) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    // Detached, so the next accept does not wait for this connection. The coroutine keeps only a
    // reference to ctx, which must outlive it.
    asio::co_spawn(acceptor.get_executor(), serveOne(std::move(socket), ctx), asio::detached);
  }
}

// RUSAGE_THREAD counts the calling thread alone, which leaves the server's thread out. Two
// readings can be subtracted only when both are taken on the same thread; here that is the one
// worker running the client coroutines.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Client {
  const char* name;
  std::shared_ptr<TlsClient> openssl;  // null: ours
};

// Both clients get a socket connected and set up in the same way, and both come back as a
// StreamPtr, so the measuring code treats them alike. OpenSSL's client takes the socket itself,
// ours a SocketStream around it.
asio::awaitable<Result<StreamPtr>> open(const Client& c, unsigned short port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, nothrow);
  if (ec) co_return Error("connect: " + ec.message());
  // Without this, Nagle's algorithm could hold back small writes until earlier data is
  // acknowledged, and that wait would show up in the handshake times.
  socket.set_option(asio::ip::tcp::no_delay(true));
  CancelScopePtr scope = CancelScope::make();
  if (c.openssl) {
    auto s = co_await c.openssl->handshake(std::move(socket), scope);
    co_return s;
  }
  StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
  tls13::ClientOptions options;
  options.hello.serverName = "localhost";
  auto session = co_await tls13::handshake(transport, std::move(options), scope);
  if (!session) co_return session.error();
  co_return session->stream;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;  // of the client's thread
};

// Connections are made one after another, so seconds / count is the time of a single one. It
// includes the TCP connect, the 9-byte head and the close as well as the TLS handshake.
asio::awaitable<Sample> handshakes(const Client& c, unsigned short port, int count) {
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto s = co_await open(c, port);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", c.name, s.error().text().c_str());
      std::exit(1);
    }
    // The remaining 8 bytes are zero. The server takes neither the 'u' nor the 'd' branch and goes
    // straight to waiting for the close.
    unsigned char head[9] = {'h'};
    co_await writeAll(**s, asio::buffer(head));
    (*s)->close();
  }
  auto t1 = std::chrono::steady_clock::now();
  co_return Sample{std::chrono::duration<double>(t1 - t0).count(), cpuSeconds() - cpu0};
}

// The connection is opened before the clock starts, so the handshake is not part of the bulk
// figures. Any error ends the whole benchmark, since a partial transfer would spoil the averages.
asio::awaitable<Sample> bulk(const Client& c, unsigned short port, std::uint64_t bytes, bool upload) {
  auto s = co_await open(c, port);
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", c.name, s.error().text().c_str());
    std::exit(1);
  }
  Stream& stream = **s;
  unsigned char head[9] = {static_cast<unsigned char>(upload ? 'u' : 'd')};
  // Most significant byte first: i = 0 puts the lowest byte in head[8], i = 7 the highest in
  // head[1].
  for (int i = 0; i < 8; ++i) head[8 - i] = static_cast<unsigned char>(bytes >> (8 * i));
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  co_await writeAll(stream, asio::buffer(head));
  std::vector<unsigned char> buf(256 * 1024, 'y');
  if (upload) {
    for (std::uint64_t left = bytes; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto w = co_await writeAll(stream, asio::buffer(buf.data(), n));
      if (w.ec) std::exit(1);
      left -= n;
    }
    // A finished write shows only that the data was handed on. The server's byte comes after it
    // has read the full length, so the time covers delivery.
    unsigned char done = 0;
    auto r = co_await readExactly(stream, asio::buffer(&done, 1));
    if (r.ec) std::exit(1);
  } else {
    for (std::uint64_t got = 0; got < bytes;) {
      auto r = co_await stream.readSome(asio::buffer(buf));
      if (r.ec) std::exit(1);
      got += r.bytes;
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  // Both clocks are read before close(), which keeps the teardown out of the sample.
  double cpu = cpuSeconds() - cpu0;
  stream.close();
  co_return Sample{std::chrono::duration<double>(t1 - t0).count(), cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int count = argc > 3 ? std::atoi(argv[3]) : 300;
  test::TempDir dir;
  test::TestCa ca;
  // OpenSSL looks at SSL_CERT_FILE when it loads its default trust store, so the variable has to
  // be set before a client does that; it is also set before any thread here starts.
  if (!test::makeTestCa(dir.path(), ca)) return 1;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);

  asio::io_context serverIo;
  ssl::context serverCtx(ssl::context::tls_server);
  serverCtx.use_certificate_chain_file(ca.serverCert);
  serverCtx.use_private_key_file(ca.serverKey, ssl::context::pem);
  SSL_CTX_set_min_proto_version(serverCtx.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(serverCtx.native_handle(), "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(serverCtx.native_handle(), "X25519");
  // No session tickets, which the server would otherwise send after every handshake, adding
  // messages for the client to process.
  SSL_CTX_set_num_tickets(serverCtx.native_handle(), 0);
  // Port 0 lets the system choose a free one, read back below. The acceptor listens from here on,
  // so early connections queue until the server thread runs.
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(serverIo, acceptLoop(acceptor, serverCtx), asio::detached);
  std::thread server([&] { serverIo.run(); });

  auto openssl = TlsClient::create("localhost", {});
  if (!openssl) return 1;
  Client clients[2] = {{"ours", nullptr}, {"openssl", *openssl}};

  asio::io_context io;
  // Keeps the worker's run() from returning between two tasks, when the io_context has nothing to
  // do.
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  // Blocks the main thread until the task is done, so measurements never overlap.
  auto runOn = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

  Sample hs[2], up[2], down[2];
  for (int r = 0; r < runs; ++r) {
    // The clients take turns within each run, so a slow spell of the machine is less likely to
    // fall on one of them alone.
    for (int i = 0; i < 2; ++i) {
      auto h = runOn(handshakes(clients[i], port, count));
      // The shift turns MiB into bytes: 512 << 20 is 536,870,912.
      auto u = runOn(bulk(clients[i], port, mib << 20, true));
      auto d = runOn(bulk(clients[i], port, mib << 20, false));
      hs[i].seconds += h.seconds, hs[i].cpu += h.cpu;
      up[i].seconds += u.seconds, up[i].cpu += u.cpu;
      down[i].seconds += d.seconds, down[i].cpu += d.cpu;
    }
  }
  // MiB moved per client and direction over all runs. With 512 MiB and 3 runs that is 1536: 1.5
  // summed seconds give 1024 MiB/s, and 0.75 CPU seconds give 0.75 / 1536 * 1024 = 0.5 s/GiB.
  const double total = static_cast<double>(mib) * runs;
  for (int i = 0; i < 2; ++i) {
    std::printf(
        "%-8s handshake %.3f ms (client cpu %.3f ms)  upload %.0f MiB/s (cpu %.2f s/GiB)  download %.0f MiB/s (cpu "
        "%.2f s/GiB)\n",
        clients[i].name, 1000 * hs[i].seconds / (count * runs), 1000 * hs[i].cpu / (count * runs),
        total / up[i].seconds, up[i].cpu / total * 1024, total / down[i].seconds, down[i].cpu / total * 1024);
  }
  // Both clients move the same bytes, so the throughput ratio is the inverse ratio of times: 2 s
  // for ours against 3 s for OpenSSL gives 1.50. Above 1 is better for ours in throughput, below 1
  // in handshake time and CPU.
  std::printf(
      "ratio ours/openssl: handshake time %.2f, upload throughput %.2f, download throughput %.2f, "
      "upload cpu %.2f, download cpu %.2f\n",
      hs[0].seconds / hs[1].seconds, up[1].seconds / up[0].seconds, down[1].seconds / down[0].seconds,
      up[0].cpu / up[1].cpu, down[0].cpu / down[1].cpu);

  // Every task has finished by now, as runOn waited for each, so releasing the guard lets the
  // worker's run() return.
  guard.reset();
  worker.join();
  acceptor.close();
  // stop() makes run() return even while connections are still waiting for their client's close;
  // otherwise the join could hang.
  serverIo.stop();
  server.join();
  return 0;
}
