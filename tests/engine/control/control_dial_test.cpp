/*
 * Checks when the control connection retries a TCP connect, how connects are limited by a budget,
 * and which hosts may be dialled at all. The retry tests replace the connect step with a list of
 * prepared results, so no network is involved and the number of connects can be counted exactly.
 * The pinned and interface dials run against an interface table without routes, so a dial that
 * passes the host check still fails, with a different message. The tests tell the two stages apart
 * by that text.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "control/control_dial.h"
#include "latency/deadline_error.h"
#include "support/run_coro.h"

namespace quillon::control {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

// Connect results in order; a success hands out a socket that was never connected.
struct ScriptedConnects {
  std::vector<boost::system::error_code> results;
  int made = 0;
  // The returned step keeps a pointer to this object, so the object has to outlive the dial that
  // uses it.
  TcpConnectStep step() {
    return [this](ip::tcp::endpoint, Clock::time_point) -> asio::awaitable<latency::TcpConnect> {
      latency::TcpConnect out;
      // An unexpected extra connect runs past the list and `at` throws, so a retry too many cannot
      // go unnoticed.
      auto ec = results.at(static_cast<std::size_t>(made++));
      if (ec) out.error = ec;
      else out.socket.emplace(co_await asio::this_coro::executor);
      co_return out;
    };
  }
};

struct CountingObserver final : ExchangeObserver {
  int starts = 0, failedDones = 0;
  void tcpStart() override { ++starts; }
  void tcpDone(bool failed) override { failedDones += failed; }
};

// Plain values only. The socket is tied to the executor of the coroutine that opened it, so it is
// dropped there and not handed out.
struct Dialled {
  bool connected;
  std::string code;
};

Dialled dial(ScriptedConnects& connects, ControlContext context, ConnectBudget* budget = nullptr,
             CountingObserver* seen = nullptr) {
  // Stands in when the caller does not care about events, since the dial takes its observer by
  // reference.
  CountingObserver local;
  CountingObserver& observer = seen ? *seen : local;
  return quillon::testing::runCoro<Dialled>([&](asio::io_context&) -> asio::awaitable<Dialled> {
    DialOutcome out = co_await retryControlTCP(context, connects.step(),
                                               ip::tcp::endpoint(ip::make_address("203.0.113.10"), 443), observer,
                                               budget);
    // `failure` is read only when there is no socket; a successful dial reports an empty code.
    co_return Dialled{out.socket.has_value(), out.socket ? "" : controlFailureCode(out.failure)};
  });
}

TEST(RetryControlTCP, Table) {
  const auto timeout = latency::deadlineExceeded();
  const boost::system::error_code refused = asio::error::connection_refused;
  // A default error code means no error, which the scripted step takes as a successful connect.
  const boost::system::error_code ok;
  struct Case {
    const char* what;
    std::vector<boost::system::error_code> results;
    int made;
    bool connected;
    const char* code;
  };
  // Only a time-out earns a second connect, and there is no third. A refusal ends the dial at
  // once, and after a time-out it is the later error that gets reported. 111 is Linux's number for
  // a refused connection.
  const std::vector<Case> cases = {
      {"first connect", {ok}, 1, true, ""},
      {"time-out, then connected", {timeout, ok}, 2, true, ""},
      {"two time-outs", {timeout, timeout}, 2, false, "control_connection_timeout"},
      {"refused is not retried", {refused}, 1, false, "control_connection_system_111"},
      {"time-out, then refused", {timeout, refused}, 2, false, "control_connection_system_111"},
  };
  for (const auto& c : cases) {
    ScriptedConnects connects{c.results};
    CountingObserver observer;
    Dialled d = dial(connects, ControlContext::within(std::chrono::seconds(5)), nullptr, &observer);
    EXPECT_EQ(connects.made, c.made) << c.what;
    EXPECT_EQ(d.connected, c.connected) << c.what;
    EXPECT_EQ(d.code, c.code) << c.what;
    EXPECT_EQ(observer.starts, c.made) << c.what << ": one tcp_start per connect";
  }
}

TEST(RetryControlTCP, AnEndedContextConnectsNothing) {
  // No results are prepared, so even one connect would throw.
  ScriptedConnects connects{{}};
  // The deadline already lies 1 ms in the past when the dial begins.
  Dialled d = dial(connects, ControlContext{Clock::now() - std::chrono::milliseconds(1)});
  EXPECT_EQ(connects.made, 0);
  EXPECT_EQ(d.code, "control_connection_timeout");
}

TEST(RetryControlTCP, TheBudgetIsSharedByTheExchangesWithOneAddress) {
  const auto timeout = latency::deadlineExceeded();
  ScriptedConnects connects{{timeout, timeout}};
  ConnectBudget budget;
  auto context = ControlContext::within(std::chrono::seconds(5));
  // This dial uses up both connects. The next one shares the budget, so it makes none and gets the
  // stored failure back.
  EXPECT_EQ(dial(connects, context, &budget).code, "control_connection_timeout");
  Dialled again = dial(connects, context, &budget);
  EXPECT_EQ(connects.made, 2) << "no third connect to the same address";
  EXPECT_EQ(again.code, "control_connection_timeout") << "the spent budget reports the last failure";
}

// Both tables are empty but successful, so a dial fails for want of a route and not because the
// lookup itself broke.
class NoDefaultRoute final : public latency::InterfaceTable {
 public:
  Result<std::vector<latency::DefaultRoute>> defaultRoutes(latency::Family) override {
    return std::vector<latency::DefaultRoute>{};
  }
  Result<std::vector<latency::LinkRow>> links() override { return std::vector<latency::LinkRow>{}; }
};

// Builds the transport for one fixed service name and address, then dials the given host and port
// through it. Returns the error text, so callers can see at which stage the dial stopped.
std::string pinnedDialFailure(const std::string& host, unsigned short port) {
  NoDefaultRoute interfaces;
  ControlTransport transport = controlTransportFor(interfaces, "api.quillon.test", ip::make_address("203.0.113.10"),
                                                   std::make_shared<ConnectBudget>());
  EXPECT_EQ(transport.pinned, ip::make_address("203.0.113.10"));
  EXPECT_EQ(transport.tlsHandshakeLimit, std::chrono::seconds(6));
  return quillon::testing::runCoro<std::string>([&](asio::io_context&) -> asio::awaitable<std::string> {
    ExchangeObserver observer;
    DialOutcome out = co_await transport.dial(ControlContext::within(std::chrono::seconds(1)), host, port, observer);
    co_return out.socket ? std::string("connected") : out.failure.error().text();
  });
}

TEST(PinnedDial, OnlyTheServiceHostOnPort443) {
  EXPECT_EQ(pinnedDialFailure("evil.example", 443), "invalid control host");
  EXPECT_EQ(pinnedDialFailure("api.quillon.test", 8443), "invalid control host");
  // The right host and port pass the check, and the dial then fails because there is no default
  // route. The different text shows that the check was passed.
  EXPECT_EQ(pinnedDialFailure("api.quillon.test", 443), "physical latency unavailable");
}

TEST(InterfaceControlDial, OnlyIpLiterals) {
  NoDefaultRoute interfaces;
  auto text = quillon::testing::runCoro<std::string>([&](asio::io_context&) -> asio::awaitable<std::string> {
    ExchangeObserver observer;
    // The name is the service's own, yet it is refused: this dial resolves nothing and accepts
    // only an address.
    DialOutcome out = co_await interfaceControlDial(interfaces, ControlContext::within(std::chrono::seconds(1)),
                                                    "api.quillon.test", 443, observer);
    co_return out.failure.error().text();
  });
  EXPECT_EQ(text, "control address must be pinned");
}

}  // namespace
}  // namespace quillon::control
