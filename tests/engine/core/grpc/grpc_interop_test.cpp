// The VLESS outbound over the gRPC transport against the reference server on loopback: over
// TLS (ALPN h2), REALITY (HTTP/2 with prior knowledge) and cleartext h2c, both message modes
// and custom paths, real bulk data both
// ways, many connections at once on one HTTP/2 connection, half close, and a service the
// server does not have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base64url.h"
#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/crypto/x25519.h"
#include "core/dial.h"
#include "core/instance.h"
#include "counting_forwarder.h"
#include "instance_support.h"
#include "peer_process.h"
#include "reference_server.h"
#include "reference_suite.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using namespace test;

constexpr const char* kUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// One loopback port per inbound; `site` is the TLS site REALITY borrows from, the others take gRPC
// calls.
struct Ports {
  unsigned short tls, none, custom, site, reality;
};

// `stream` is the inside of streamSettings without its braces, so callers pass bare key and value
// pairs joined by commas.
std::string inbound(unsigned short port, const std::string& stream) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser + R"("}],"decryption":"none"},"streamSettings":{)" +
         stream + "}}";
}

// REALITY borrows the handshake of a site: the reference's TLS-terminating tunnel with a
// test-CA certificate, in front of the gRPC inbound over TLS (which keeps a connection open
// and waits for a ClientHello, saying nothing; a site must keep the connection for REALITY
// to take it).
std::string serverConfig(const Ports& p, const TestCa& ca, const std::string& privateKey) {
  // Begins with a comma because it is appended after other stream settings.
  std::string tls = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + ca.serverCert +
                    R"(","keyFile":")" + ca.serverKey + R"("}]})";
  // The client has to name the same service as the inbound it dials: "gun" for tls, none and
  // reality, "/my/gun|gunm" for custom, where the client cases use that one string in both message
  // modes.
  std::string inbounds = inbound(p.tls, R"("network":"grpc","grpcSettings":{"serviceName":"gun"})" + tls) + "," +
                         inbound(p.none, R"("network":"grpc","grpcSettings":{"serviceName":"gun"})") + "," +
                         inbound(p.custom, R"("network":"grpc","grpcSettings":{"serviceName":"/my/gun|gunm"})" + tls) + "," +
                         R"({"listen":"127.0.0.1","port":)" + std::to_string(p.site) +
                         R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" + std::to_string(p.tls) +
                         R"(,"network":"tcp"},"streamSettings":{"network":"raw")" + tls + "}}," +
                         inbound(p.reality, R"("network":"grpc","grpcSettings":{"serviceName":"gun"},"security":"reality",)"
                                            R"("realitySettings":{"target":"127.0.0.1:)" + std::to_string(p.site) +
                                                R"(","serverNames":["localhost"],"privateKey":")" + privateKey +
                                                R"(","shortIds":[""]})");
  return R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbounds + R"(],
    "outbounds":[{"protocol":"freedom","tag":"direct",
      "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8","::1/128"]}]}}],
    "routing":{"rules":[{"ip":["127.0.0.0/8","::1/128"],"outboundTag":"direct"}]}})";
}

// One reference server and one REALITY key pair serve the whole suite, while the pool and the echo
// server are new for each test. A test builds an outbound from the JSON helpers, starts an
// instance with it and dials the echo server through the tag "proxy".
class GrpcXray : public ReferenceSuite<GrpcXray> {
 protected:
  static void SetUpTestSuite() {
    if (!prepareSuite()) return;
    // The public half goes to the client as its REALITY "password"; the private half goes into the
    // server's config.
    auto keys = crypto::x25519Generate();
    password_ = base64UrlEncode(keys.publicKey);
    server_ = startReferenceServer(dir_->path(), 5, [&](const std::vector<unsigned short>& p) {
      // The config needs the ports, so it is built in this callback. The order must follow the
      // fields of Ports, and the 5 asked for above must match their number.
      ports_ = {p[0], p[1], p[2], p[3], p[4]};
      return serverConfig(ports_, *ca_, base64UrlEncode(keys.privateKey));
    });
    if (!server_) return;
    // Set last: when the server did not start, the return above leaves it untouched.
    ready_ = true;
  }
  static void TearDownTestSuite() { releaseSuite(); }

  // Takes `stream` in the same brace-less form as inbound(). The tag is the name the tests give to
  // dial().
  static std::string outbound(unsigned short port, const std::string& stream) {
    return R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"users":[{"id":")" + kUser + R"(","encryption":"none"}]}]},"streamSettings":{)" + stream + "}}";
  }
  // The server name and the empty shortId repeat what serverConfig() lists for its REALITY
  // inbound, and password_ pairs with its private key, so a change on one side needs the same on
  // the other.
  static std::string grpcReality(const std::string& grpcSettings) {
    return R"("network":"grpc","grpcSettings":)" + grpcSettings +
           R"(,"security":"reality","realitySettings":{"serverName":"localhost","password":")" + password_ + R"(","shortId":""})";
  }
  static std::string grpcTls(const std::string& grpcSettings) {
    return R"("network":"grpc","grpcSettings":)" + grpcSettings + R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
  }

  InstancePtr instanceWith(const std::string& outboundJson) {
    return startInstanceWith(pool_.executor(), outboundJson);
  }

  std::string echoTarget() const { return "tcp:127.0.0.1:" + std::to_string(echo_.port()); }

  static inline Ports ports_{};
  static inline std::string password_;

  // Declared before echo_, which is built on its executor; members are destroyed in reverse order,
  // so the echo server goes before the pool.
  IoPool pool_{3};
  EchoServer echo_{pool_.executor()};
};

TEST_F(GrpcXray, EveryModeCarriesBulkDataBothWays) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
  };
  // Single and multi mode dial the same port, so one inbound has to take both. The h2c case is the
  // one without a security layer.
  const Case cases[] = {
      {"tls", ports_.tls, grpcTls(R"({"serviceName":"gun"})")},
      {"tls multi", ports_.tls, grpcTls(R"({"serviceName":"gun","multiMode":true})")},
      {"h2c", ports_.none, R"("network":"grpc","grpcSettings":{"serviceName":"gun"})"},
      {"custom path", ports_.custom, grpcTls(R"({"serviceName":"/my/gun|gunm"})")},
      {"custom path multi", ports_.custom, grpcTls(R"({"serviceName":"/my/gun|gunm","multiMode":true})")},
      {"reality", ports_.reality, grpcReality(R"({"serviceName":"gun"})")},
      {"reality multi", ports_.reality, grpcReality(R"({"serviceName":"gun","multiMode":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = instanceWith(outbound(c.port, c.stream));
    ASSERT_TRUE(instance);
    pool_.run([&]() -> asio::awaitable<void> {
      auto s = co_await dial(instance, "proxy", echoTarget());
      // EXPECT with an `if` rather than ASSERT: the ASSERT macros leave by a plain `return`, which
      // a coroutine may not contain.
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 4 * 1024 * 1024));
        (*s)->close();
        // Dialled after the first stream was closed: the end of one call must leave the instance
        // able to carry another.
        auto t = co_await dial(instance, "proxy", echoTarget());
        EXPECT_TRUE(t) << t.error().text();
        if (t) {
          EXPECT_TRUE(co_await exchangeWithEcho(*t, 1000));
        }
      }
      // Reached after a failed dial as well, so the instance is closed before the next case starts
      // its own.
      co_await instance->close();
    }(), std::chrono::seconds(60));
  }
}

TEST_F(GrpcXray, ManyConnectionsAtOnceShareOneHttp2Connection) {
  struct Case {
    const char* name;
    unsigned short port;
    std::string stream;
  };
  const Case cases[] = {
      {"tls", ports_.tls, grpcTls(R"({"serviceName":"gun"})")},
      {"reality", ports_.reality, grpcReality(R"({"serviceName":"gun"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is pointed at the forwarder instead of the server's port, so the TCP connections
    // it opens are counted on the way.
    CountingForwarder forwarder(pool_.executor(), c.port);
    auto instance = instanceWith(outbound(forwarder.port(), c.stream));
    ASSERT_TRUE(instance);
    constexpr int kConnections = 8;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kConnections; ++i) {
      // A strand for each exchange lets the eight overlap while the handlers of any one run in
      // turn. `i` is captured by value because the loop moves on before the coroutine reads it.
      done.push_back(asio::co_spawn(asio::make_strand(pool_.io()), [&, i]() -> asio::awaitable<bool> {
        auto s = co_await dial(instance, "proxy", echoTarget());
        if (!s) co_return false;
        // Sizes differ by connection: 1048576 bytes for the first (i = 0), 1048583 for the last (i
        // = 7).
        bool ok = co_await exchangeWithEcho(*s, 1024 * 1024 + i);
        (*s)->close();
        co_return ok;
      }, asio::use_future));
    }
    for (int i = 0; i < kConnections; ++i) {
      // Checked before get(), which would otherwise block without limit on an exchange that hangs.
      ASSERT_EQ(done[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_TRUE(done[i].get()) << "connection " << i;
    }
    // The dials start without waiting for each other, so a count of 1 also shows that calls
    // arriving while the first connection is still being set up join it instead of opening their
    // own.
    EXPECT_EQ(forwarder.accepted(), 1);
    pool_.run([&]() -> asio::awaitable<void> { co_await instance->close(); }());
  }
}

// The client ends its request (END_STREAM) and still reads the whole answer.
TEST_F(GrpcXray, HalfCloseReachesTheTargetAndTheAnswerStillComesBack) {
  auto instance = instanceWith(outbound(ports_.tls, grpcTls(R"({"serviceName":"gun"})")));
  ASSERT_TRUE(instance);
  // A failed dial leaves `body` empty, which the comparison at the end then reports.
  auto got = pool_.run([&]() -> asio::awaitable<std::string> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    std::string body;
    if (s) {
      std::string sent(100000, 'h');
      co_await writeAll(**s, asio::buffer(sent));
      // Nothing has been read up to here, so the whole echo has to come out of a stream whose
      // write side is already closed.
      co_await (*s)->shutdownWrite();
      char buf[8192];
      for (;;) {
        auto r = co_await (*s)->readSome(asio::buffer(buf));
        // Appended before the error is looked at, since the last read may bring bytes and an error
        // together. Which error ended the loop is not checked; the body alone decides.
        body.append(buf, r.bytes);
        if (r.ec) break;
      }
    }
    co_await instance->close();
    co_return body;
  }(), std::chrono::seconds(30));
  EXPECT_EQ(got, std::string(100000, 'h'));
}

// A service the server does not have: the connection fails instead of hanging or carrying data.
TEST_F(GrpcXray, AnUnknownServiceFailsTheConnection) {
  // "nope" is the service name of no inbound in serverConfig(); port and TLS settings are valid,
  // so the name alone is at fault.
  auto instance = instanceWith(outbound(ports_.tls, grpcTls(R"({"serviceName":"nope"})")));
  ASSERT_TRUE(instance);
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    auto s = co_await dial(instance, "proxy", echoTarget());
    std::string outcome;
    // The refusal may show at the dial or not before the first read, so the test accepts both.
    if (!s) {
      outcome = "dial failed";
    } else {
      co_await writeAll(**s, asio::buffer("hello", 5));
      char buf[64];
      auto r = co_await (*s)->readSome(asio::buffer(buf));
      // Bytes outrank an error: 5 bytes with an error set still give "data". No bytes with an
      // error give "failed", and no bytes without one give "clean", which the test rejects as it
      // does "data".
      outcome = r.bytes > 0 ? "data" : r.ec ? "failed" : "clean";
    }
    co_await instance->close();
    co_return outcome;
  }(), std::chrono::seconds(30));
  EXPECT_TRUE(result == "dial failed" || result == "failed") << result;
}

}  // namespace
}  // namespace quillon::core
