// gRPC calls over the shared HTTP/2 connection against a server of the tests' own: calls
// share one connection, a reset call ends alone, a server that is not the tunnel or a call
// that failed ends reads with its reason, and a connection that went away is replaced.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/stream/socket_stream.h"
#include "core/transport/grpc/grpc_error.h"
#include "core/transport/grpc/grpc_stream.h"
#include "core/transport/grpc/grpc_transport.h"
#include "h2/h2_dial.h"
#include "h2/h2_test_server.h"
#include "test_support.h"

namespace quillon::core::grpc {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

ConnectionOpener openerTo(unsigned short port) {
  return [port](CancelScopePtr) -> asio::awaitable<Result<StreamPtr>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("connect failed");
    StreamPtr s = std::make_shared<SocketStream>(std::move(socket));
    co_return s;
  };
}

struct Outcome {
  error_code readError;  // the error that ended reading; empty for a clean end
  std::string body;
};

// Writes `up` (then half-closes when `end`) while reading until the stream ends.
asio::awaitable<Outcome> roundTrip(StreamPtr s, std::string up, bool end) {
  auto writer = [](StreamPtr st, const std::string& data, bool finish) -> asio::awaitable<void> {
    for (std::size_t at = 0; at < data.size(); at += 20000) {
      auto w = co_await writeAll(*st, asio::buffer(data.data() + at, std::min<std::size_t>(20000, data.size() - at)));
      if (w.ec) co_return;
    }
    if (finish) co_await st->shutdownWrite();
  };
  Outcome out;
  auto both = co_await (writer(s, up, end) && readBody(*s, out.body));
  out.readError = both;
  co_return out;
}

GrpcConfig service(std::string name, bool multi = false) {
  GrpcConfig c;
  c.serviceName = std::move(name);
  c.multiMode = multi;
  return c;
}

class GrpcCalls : public ::testing::Test {
 protected:
  // Opens a call on `transport`; null when that failed.
  StreamPtr call(Transport& transport) {
    auto opener = openerTo(server_.port());
    return pool_.run([&]() -> asio::awaitable<StreamPtr> {
      auto s = co_await transport.open(opener, scope_, scope_);
      if (!s) co_return nullptr;
      co_return *s;
    }());
  }
  Outcome trip(StreamPtr s, std::string up, bool end = true) { return pool_.run(roundTrip(s, std::move(up), end)); }

  H2TestServer server_;
  IoPool pool_{2};
  CancelScopePtr scope_ = CancelScope::make();
};

TEST_F(GrpcCalls, CallsShareOneConnectionInBothModes) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi" : "single");
    int before = server_.connections();
    Transport transport(service("echo", multi), "localhost");
    std::vector<StreamPtr> calls;
    for (int i = 0; i < 5; ++i) calls.push_back(call(transport));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(calls[i]);
      std::string up = patterned(300000 + i, i);
      auto out = trip(calls[i], up);
      EXPECT_FALSE(out.readError) << out.readError.message();
      EXPECT_EQ(out.body == up, true) << "call " << i;
    }
    EXPECT_EQ(server_.connections() - before, 1);
  }
}

TEST_F(GrpcCalls, AResetCallEndsAloneAndTheOthersGoOn) {
  Transport transport(service("/reset/65536"), "localhost");
  Transport echoes(service("echo"), "localhost");
  auto doomed = call(transport);
  ASSERT_TRUE(doomed);
  // A second call on the same connection as the one that is reset.
  auto conn = transport.connection();
  ASSERT_TRUE(conn);
  std::string up = patterned(400000, 9);
  auto result = pool_.run([&]() -> asio::awaitable<std::string> {
    h2::Request echoCall;
    echoCall.authority = "localhost";
    echoCall.path = "/echo/Tun";
    auto other = co_await conn->open(echoCall);
    if (!other) co_return std::string("open failed");
    StreamPtr otherStream = std::make_shared<GrpcStream>(*other, false);
    auto both = co_await (roundTrip(doomed, up, true) && roundTrip(otherStream, up, true));
    auto& [a, b] = both;
    std::string errors;
    if (a.readError != asio::error::connection_reset) errors += "reset call: " + a.readError.message() + "; ";
    if (b.readError || b.body != up) errors += "the other call broke; ";
    co_return errors;
  }());
  EXPECT_EQ(result, "");
  EXPECT_TRUE(conn->usable());
  // The transport goes on with new calls on the same connection.
  auto next = call(transport);
  ASSERT_TRUE(next);
  EXPECT_EQ(transport.connection(), conn);
}

TEST_F(GrpcCalls, ServersThatAreNotTheTunnelEndReadsWithTheReason) {
  struct Case {
    const char* serviceName;
    error_code expected;
  } cases[] = {
      {"nothing-here", make_error_code(GrpcErrc::notGrpc)},  // 404
      {"fail", make_error_code(GrpcErrc::callFailed)},      // grpc-status 14 at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceName);
    Transport transport(service(c.serviceName), "localhost");
    auto s = call(transport);
    ASSERT_TRUE(s);
    auto out = trip(s, "request", false);
    EXPECT_EQ(out.readError, c.expected) << out.readError.message();
    EXPECT_EQ(out.body, "");
  }
}

// The data comes through, and then the end says what became of the call.
TEST_F(GrpcCalls, TheEndOfACallCarriesItsOutcome) {
  struct Case {
    const char* serviceName;
    error_code end;  // empty: a clean end
  } cases[] = {
      {"echo", {}},
      {"echo-fail", make_error_code(GrpcErrc::callFailed)},
      {"echo-cut", make_error_code(GrpcErrc::truncated)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceName);
    Transport transport(service(c.serviceName), "localhost");
    auto s = call(transport);
    ASSERT_TRUE(s);
    std::string up = patterned(100000, 3);
    auto out = trip(s, up);
    EXPECT_EQ(out.readError, c.end) << out.readError.message();
    EXPECT_TRUE(out.body == up);
  }
}

TEST_F(GrpcCalls, AConnectionThatWentAwayIsReplaced) {
  for (const char* name : {"/drop/1000", "goaway"}) {
    SCOPED_TRACE(name);
    int before = server_.connections();
    Transport transport(service(name), "localhost");
    auto first = call(transport);
    ASSERT_TRUE(first);
    auto out = trip(first, patterned(5000, 1));
    auto firstConnection = transport.connection();
    // A clean end for GOAWAY (the call was the last one served), an error for the drop.
    EXPECT_EQ(bool(out.readError), std::string(name) == "/drop/1000") << out.readError.message();
    EXPECT_FALSE(firstConnection->usable());
    auto second = call(transport);
    ASSERT_TRUE(second);
    EXPECT_NE(transport.connection(), firstConnection);
    EXPECT_EQ(server_.connections() - before, 2);
  }
}

TEST(GrpcAuthority, FromTheSecurityAndTheServerAddress) {
  struct Case {
    StreamSecurity security;
    const char* serverName;
    const char* address;
    const char* authority;
  } cases[] = {
      {StreamSecurity::tls, "example.com", "192.0.2.1", "example.com"},
      {StreamSecurity::tls, "", "srv.example", "srv.example"},
      {StreamSecurity::tls, "", "2001:db8::1", "[2001:db8::1]"},
      {StreamSecurity::none, "", "srv.example", "srv.example"},
      {StreamSecurity::none, "", "192.0.2.1", "192.0.2.1:443"},
      {StreamSecurity::none, "", "2001:db8::1", "[2001:db8::1]:443"},
      // REALITY's name is for the borrowed site, not the server's own.
      {StreamSecurity::reality, "", "srv.example", "srv.example:443"},
  };
  for (const auto& c : cases) {
    StreamConfig config;
    config.network = StreamNetwork::grpc;
    config.security = c.security;
    config.tls.serverName = c.serverName;
    EXPECT_EQ(callAuthority(config, c.address, 443), c.authority) << c.address << " " << c.serverName;
  }
}

// Accepts connections and never says a word.
class SilentServer {
 public:
  explicit SilentServer(asio::any_io_executor ex) : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  ~SilentServer() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : held_) s.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held_.push_back(std::move(s));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
};

// A server that does not speak HTTP/2 fails the dial: one that answers something else at
// once, and one that stays silent until the dial's time is up.
TEST(GrpcDial, ServersThatDoNotSpeakHttp2FailTheDial) {
  IoPool pool(2);
  EchoServer echo(pool.executor());
  SilentServer silent(pool.executor());
  for (auto [name, port] : {std::pair<const char*, unsigned short>{"echoes", echo.port()}, {"silent", silent.port()}}) {
    SCOPED_TRACE(name);
    Transport transport(service("gun"), "localhost");
    auto opener = openerTo(port);
    auto scope = CancelScope::make();
    auto started = std::chrono::steady_clock::now();
    auto result = pool.run([&]() -> asio::awaitable<std::string> {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      timer->async_wait([scope](boost::system::error_code) { scope->cancel(); });
      auto s = co_await transport.open(opener, scope, CancelScope::make());
      timer->cancel();
      co_return s ? std::string("dialed") : s.error().text();
    }());
    EXPECT_NE(result, "dialed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(transport.connection()) << "a connection that never worked was kept";
  }
}

}  // namespace
}  // namespace quillon::core::grpc
