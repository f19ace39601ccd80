// VLESS encryption against the reference server: every appearance with X25519, ML-KEM-768 and
// chained server keys, full handshakes and 0-RTT resumption on a ticket, real two-way bulk data
// through the server to a loopback echo; and the failures a client must survive cleanly: a
// wrong server key, a server of another appearance, a refused ticket, a reset and a flipped bit
// in the middle of a stream.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bulk_echo.h"
#include "core/config/document.h"
#include "core/config/uuid.h"
#include "core/dial.h"
#include "core/instance.h"
#include "core/outbound/encryption/encryption_client.h"
#include "core/outbound/encryption/encryption_error.h"
#include "core/outbound/encryption/encryption_stream.h"
#include "core/outbound/vless_header.h"
#include "core/outbound/vless_stream.h"
#include "core/stream/socket_stream.h"
#include "fault_relay.h"
#include "peer_process.h"
#include "reference_server.h"
#include "support/require.h"
#include "test_support.h"
#include "xray_keys.h"

namespace quillon::core {
namespace {

using namespace test;
using encryption::EncryptionClient;
using encryption::EncryptionClientPtr;
using encryption::EncryptionStream;

constexpr const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";

// One inbound of the server: its decryption text and the client's matching key part.
struct Inbound {
  std::string name;
  std::string decryption;
  std::string clientKeys;   // ".key[.key]" as the client writes them
  std::string appearance;   // as the server expects it
  unsigned short port = 0;
};

std::string inboundJson(const Inbound& in) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(in.port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser + R"("}],"decryption":")" + in.decryption +
         R"("},"streamSettings":{"network":"raw","security":"none"}})";
}

class EncryptionInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(QUILLON_XRAY_PATH)) return;
    dir_ = new TempDir();
    const auto x = xrayX25519Pair(QUILLON_XRAY_PATH);
    const auto m = xrayMlKemPair(QUILLON_XRAY_PATH);
    const auto x2 = xrayX25519Pair(QUILLON_XRAY_PATH);
    if (x.server.empty() || m.server.empty() || x2.server.empty()) return;
    stranger_ = xrayX25519Pair(QUILLON_XRAY_PATH).client;
    auto add = [](std::string name, std::string appearance, std::string lifetimeAndPadding, std::string serverKeys,
                  std::string clientKeys) {
      Inbound in{name, "mlkem768x25519plus." + appearance + "." + lifetimeAndPadding + serverKeys, clientKeys, appearance};
      (*inbounds_)[name] = in;
    };
    inbounds_ = new std::map<std::string, Inbound>();
    add("native-x25519", "native", "600s", "." + x.server, "." + x.client);
    add("native-mlkem", "native", "600s", "." + m.server, "." + m.client);
    add("xorpub-chain", "xorpub", "600s", "." + x2.server + "." + m.server, "." + x2.client + "." + m.client);
    add("random-chain", "random", "600s", "." + m.server + "." + x2.server, "." + m.client + "." + x2.client);
    // Server padding of its own, in several chunks with pauses.
    add("random-padded", "random", "100-500s.100-40-80.100-5-20.100-300-900.50-0-10.100-1-30", "." + x.server,
        "." + x.client);
    // The same key as native-x25519, but no tickets: a ticket from there is refused here.
    add("native-noticket", "native", "0s", "." + x.server, "." + x.client);

    server_ = startReferenceServer(dir_->path(), inbounds_->size(), [](const std::vector<unsigned short>& ports) {
      std::string inbounds;
      auto port = ports.begin();
      for (auto& [name, in] : *inbounds_) {
        in.port = *port++;
        inbounds += (inbounds.empty() ? "" : ",") + inboundJson(in);
      }
      return R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbounds +
             R"(],"outbounds":[{"protocol":"freedom","tag":"direct",
          "settings":{"finalRules":[{"action":"allow","ip":["127.0.0.0/8"]}]}}],
          "routing":{"rules":[{"ip":["127.0.0.0/8"],"outboundTag":"direct"}]}})";
    });
    if (!server_) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    server_.reset();
    delete inbounds_;
    delete dir_;
    inbounds_ = nullptr;
  }
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    ASSERT_TRUE(ready_) << "reference server did not start; see " << (dir_ ? dir_->path() : "?");
  }

  static const Inbound& inbound(const std::string& name) { return inbounds_->at(name); }

  static EncryptionClientPtr client(const std::string& appearance, const std::string& rtt, const std::string& keys,
                                    const std::string& padding = "") {
    auto c = EncryptionClient::create("mlkem768x25519plus." + appearance + "." + rtt + padding + keys);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // TCP to the port, the encryption handshake, then VLESS to the echo server.
  struct Connected {
    StreamPtr vless;
    bool resumed = false;
  };
  asio::awaitable<Result<Connected>> connect(unsigned short port, EncryptionClientPtr c) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("connect: " + ec.message());
    StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
    CancelScopePtr scope = CancelScope::make();
    auto secured = co_await encryption::encryptionHandshake(transport, c, scope);
    if (!secured) co_return secured.error();
    auto id = parseUserId(kUser);
    auto destination = parseDestination("tcp:127.0.0.1:" + std::to_string(echo_.port()));
    auto header = encodeVlessRequest(*id, VlessCommand::tcp, *destination);
    Connected out;
    out.resumed = dynamic_cast<EncryptionStream&>(**secured).resumed();
    out.vless = std::make_shared<VlessStream>(*secured, std::move(*header));
    co_return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::unique_ptr<PeerProcess> server_;
  static inline std::map<std::string, Inbound>* inbounds_ = nullptr;
  static inline std::string stranger_;
  static inline bool ready_ = false;

  IoPool pool_{2};
  EchoServer echo_{pool_.executor()};
};

TEST_F(EncryptionInterop, EveryAppearanceAndKeyKindCarriesBulkDataOnFullAndResumedHandshakes) {
  struct Case {
    const char* inbound;
    const char* rtt;
    std::string clientPadding;
  };
  const Case cases[] = {
      {"native-x25519", "1rtt", ""},        {"native-x25519", "0rtt", ""},
      {"native-mlkem", "1rtt", ""},         {"native-mlkem", "0rtt", ""},
      {"xorpub-chain", "1rtt", ""},         {"xorpub-chain", "0rtt", ""},
      {"random-chain", "1rtt", ""},         {"random-chain", "0rtt", ""},
      {"random-padded", "0rtt", ".100-35-36"},
      {"random-padded", "1rtt", ".100-200-300.100-10-30.100-1000-2000.100-5-10.0-0-0"},
  };
  for (const auto& c : cases) {
    const Inbound& in = inbound(c.inbound);
    SCOPED_TRACE(std::string(c.inbound) + " " + c.rtt + c.clientPadding);
    auto cl = client(in.appearance, c.rtt, in.clientKeys, c.clientPadding);
    ASSERT_TRUE(cl);
    pool_.run([&]() -> asio::awaitable<void> {
      for (int round = 0; round < 3; ++round) {
        // (gtest's traces are per thread: a coroutine says where it is in its messages.)
        auto s = co_await connect(in.port, cl);
        EXPECT_TRUE(s) << "connection " << round + 1 << ": " << s.error().text();
        if (!s) co_return;
        // The first connection has no ticket yet; in 0-RTT mode every later one uses it.
        EXPECT_EQ(s->resumed, std::string(c.rtt) == "0rtt" && round > 0) << "connection " << round + 1;
        const bool echoed = co_await exchangeWithEcho(s->vless, round == 0 ? 3 * 1024 * 1024 : 300000);
        EXPECT_TRUE(echoed) << "connection " << round + 1;
        s->vless->close();
      }
    }());
  }
}

// The client says it is done sending and still reads the whole answer, on both handshakes.
TEST_F(EncryptionInterop, HalfCloseReachesTheTargetAndTheAnswerStillComesBack) {
  const Inbound& in = inbound("random-chain");
  auto cl = client(in.appearance, "0rtt", in.clientKeys);
  ASSERT_TRUE(cl);
  pool_.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      auto s = co_await connect(in.port, cl);
      EXPECT_TRUE(s) << s.error().text();
      if (!s) co_return;
      std::string sent(200000, 'h');
      co_await writeAll(*s->vless, asio::buffer(sent));
      auto ec = co_await s->vless->shutdownWrite();
      EXPECT_FALSE(ec) << ec.message();
      std::string got;
      char buf[8192];
      for (;;) {
        auto r = co_await s->vless->readSome(asio::buffer(buf));
        got.append(buf, r.bytes);
        if (r.ec) {
          EXPECT_EQ(r.ec, asio::error::eof) << "connection " << round + 1 << ": " << r.ec.message();
          break;
        }
      }
      EXPECT_EQ(got, sent) << "connection " << round + 1;
    }
  }(), std::chrono::seconds(30));
}

// A long pause between padding chunks ends at once when the connection is cancelled.
TEST_F(EncryptionInterop, CancellingEndsAPauseOfTheHandshake) {
  const Inbound& in = inbound("native-x25519");
  auto cl = client(in.appearance, "1rtt", in.clientKeys, ".100-40-41.100-20000-20001.100-40-41");
  ASSERT_TRUE(cl);
  pool_.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), in.port},
                                              asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
    CancelScopePtr scope = CancelScope::make();
    std::thread canceller([scope] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      scope->cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto secured = co_await encryption::encryptionHandshake(transport, cl, scope);
    const auto waited = std::chrono::steady_clock::now() - t0;
    canceller.join();
    EXPECT_FALSE(secured);
    // Well inside the 20 s pause, however slowly a busy machine gets to the cancel.
    EXPECT_LT(waited, std::chrono::seconds(10));
  }(), std::chrono::seconds(30));
}

// A machine without AES instructions seals with ChaCha20-Poly1305; the server finds that out by
// trying, and keeps it for the whole connection.
TEST_F(EncryptionInterop, ChaCha20Poly1305IsTakenByTheServerToo) {
  for (const char* name : {"native-mlkem", "random-chain"}) {
    const Inbound& in = inbound(name);
    SCOPED_TRACE(name);
    auto config = encryption::parseEncryptionConfig("mlkem768x25519plus." + in.appearance + ".0rtt" + in.clientKeys);
    ASSERT_TRUE(config) << config.error().text();
    auto cl = std::make_shared<EncryptionClient>(std::move(*config), crypto::AeadAlg::chacha20poly1305);
    pool_.run([&]() -> asio::awaitable<void> {
      for (int round = 0; round < 2; ++round) {
        auto s = co_await connect(in.port, cl);
        EXPECT_TRUE(s) << s.error().text();
        if (!s) co_return;
        EXPECT_EQ(s->resumed, round == 1);
        const bool echoed = co_await exchangeWithEcho(s->vless, 1024 * 1024);
        EXPECT_TRUE(echoed) << "connection " << round + 1;
        s->vless->close();
      }
    }());
  }
}

TEST_F(EncryptionInterop, TheOutboundCarriesEncryptionFromItsConfiguration) {
  const Inbound& in = inbound("random-chain");
  const std::string outbound =
      R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(in.port) +
      R"(,"users":[{"id":")" + kUser + R"(","encryption":"mlkem768x25519plus.random.0rtt)" + in.clientKeys +
      R"("}]}]},"streamSettings":{"network":"raw"}})";
  auto config = loadConfig(R"({"outbounds":[)" + outbound + "]}");
  ASSERT_TRUE(config) << config.error().text();
  auto instance = Instance::create(pool_.executor(), *config, {});
  ASSERT_TRUE(instance) << instance.error().text();
  ASSERT_TRUE((*instance)->start());
  const std::string target = "tcp:127.0.0.1:" + std::to_string(echo_.port());
  pool_.run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {  // the second on the outbound's ticket
      auto s = co_await dial(*instance, "proxy", target);
      EXPECT_TRUE(s) << s.error().text();
      if (s) {
        EXPECT_TRUE(co_await exchangeWithEcho(*s, 2 * 1024 * 1024));
      }
    }
    co_await (*instance)->close();
  }());
}

// The handshake (or, at the latest, the first read) fails; no byte of the echo comes through.
TEST_F(EncryptionInterop, WrongKeyOrAppearanceFailsCleanly) {
  struct Case {
    const char* name;
    const char* inbound;
    std::string appearance;
    std::string keys;
  };
  const Case cases[] = {
      {"another X25519 key", "native-x25519", "native", "." + stranger_},
      {"keys of a chain swapped", "xorpub-chain", "xorpub", ""},
      {"xorpub against a native server", "native-mlkem", "xorpub", ""},
      {"native against a random server", "random-chain", "native", ""},
      {"random against an xorpub server", "xorpub-chain", "random", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Inbound& in = inbound(c.inbound);
    std::string keys = c.keys.empty() ? in.clientKeys : c.keys;
    if (std::string(c.name) == "keys of a chain swapped") {
      const auto second = keys.find('.', 1);
      keys = keys.substr(second) + keys.substr(0, second);
    }
    auto cl = client(c.appearance, "1rtt", keys);
    ASSERT_TRUE(cl);
    pool_.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The server may stay silent to a prober; the test gives it a few seconds.
      auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(4));
      auto s = co_await connect(in.port, cl);
      if (!s) co_return;  // refused in the handshake: the expected outcome
      auto stream = s->vless;
      timer->async_wait([stream](error_code ec) {
        if (!ec) stream->close();
      });
      const char ping[] = "ping";
      co_await writeAll(*stream, asio::buffer(ping, 4));
      char buf[16];
      auto r = co_await stream->readSome(asio::buffer(buf));
      timer->cancel();
      EXPECT_TRUE(r.ec) << "a server of another key or appearance answered";
      EXPECT_EQ(r.bytes, 0u);
    }(), std::chrono::seconds(20));
  }
}

// A ticket the server does not know: the connection fails, the ticket is dropped, and the next
// connection does a full handshake and works.
TEST_F(EncryptionInterop, RefusedTicketIsDroppedAndTheNextConnectionWorks) {
  const Inbound& issuing = inbound("native-x25519");
  const Inbound& refusing = inbound("native-noticket");
  auto cl = client("native", "0rtt", issuing.clientKeys);
  ASSERT_TRUE(cl);
  pool_.run([&]() -> asio::awaitable<void> {
    auto first = co_await connect(issuing.port, cl);
    EXPECT_TRUE(first) << first.error().text();
    if (!first) co_return;
    EXPECT_TRUE(co_await exchangeWithEcho(first->vless, 1000));
    EXPECT_TRUE(cl->tickets().current().has_value());

    auto refused = co_await connect(refusing.port, cl);
    EXPECT_TRUE(refused) << refused.error().text();
    if (!refused) co_return;
    EXPECT_TRUE(refused->resumed);
    const char ping[] = "ping";
    co_await writeAll(*refused->vless, asio::buffer(ping, 4));
    char buf[16];
    auto r = co_await refused->vless->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, make_error_code(encryption::EncryptionErrc::ticketRefused)) << r.ec.message();
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(cl->tickets().current().has_value());

    auto again = co_await connect(refusing.port, cl);
    EXPECT_TRUE(again) << again.error().text();
    if (!again) co_return;
    EXPECT_FALSE(again->resumed);
    EXPECT_TRUE(co_await exchangeWithEcho(again->vless, 100000));
    // That server gives no tickets (lifetime 0): none is kept.
    EXPECT_FALSE(cl->tickets().current().has_value());
  }());
}

// Mid-stream faults end the stream early and never deliver altered data; a flipped bit is an
// error of its own.
TEST_F(EncryptionInterop, ResetOrTamperingInTheMiddleOfAStreamIsAnError) {
  struct Case {
    const char* name;
    FaultRelay::Fault fault;
    const char* rtt;
  };
  const Case cases[] = {
      {"reset, 1-RTT", FaultRelay::Fault::reset, "1rtt"},
      {"flipped bit, 1-RTT", FaultRelay::Fault::flipBit, "1rtt"},
      {"reset, 0-RTT", FaultRelay::Fault::reset, "0rtt"},
      {"flipped bit, 0-RTT", FaultRelay::Fault::flipBit, "0rtt"},
  };
  const Inbound& in = inbound("random-chain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(in.appearance, c.rtt, in.clientKeys);
    ASSERT_TRUE(cl);
    // Well past the handshake, inside the echoed data.
    FaultRelay relay(pool_.executor(), in.port, c.fault, 200000);
    pool_.run([&]() -> asio::awaitable<void> {
      if (std::string(c.rtt) == "0rtt") {  // fetch a ticket first, past the relay
        auto warm = co_await connect(in.port, cl);
        EXPECT_TRUE(warm);
        if (warm) EXPECT_TRUE(co_await exchangeWithEcho(warm->vless, 1000));
      }
      auto s = co_await connect(relay.port(), cl);
      EXPECT_TRUE(s) << s.error().text();
      if (!s) co_return;
      EXPECT_EQ(s->resumed, std::string(c.rtt) == "0rtt");
      auto stream = s->vless;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [stream]() -> asio::awaitable<void> {
        std::vector<unsigned char> chunk(100000);
        for (std::size_t at = 0; at < 1000000; at += chunk.size()) {
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = bulkByteAt(at + i);
          auto w = co_await writeAll(*stream, asio::buffer(chunk));
          if (w.ec) co_return;
        }
      }, asio::detached);
      std::vector<unsigned char> buf(65536);
      std::size_t got = 0;
      bool intact = true;
      error_code end;
      while (!end) {
        auto r = co_await stream->readSome(asio::buffer(buf));
        for (std::size_t i = 0; i < r.bytes; ++i) intact = intact && buf[i] == bulkByteAt(got + i);
        got += r.bytes;
        end = r.ec;
      }
      EXPECT_TRUE(intact) << c.name << ": altered bytes were delivered";
      EXPECT_LT(got, 1000000u);
      // A reset may reach a reader as a plain end: the socket's error can go to the writer.
      // Tampering is always caught by the record's tag.
      if (c.fault == FaultRelay::Fault::flipBit) {
        EXPECT_EQ(end, make_error_code(encryption::EncryptionErrc::badRecord)) << c.name << ": " << end.message();
      }
    }());
  }
}

}  // namespace
}  // namespace quillon::core
