/*
 * Checks the direct latency measurement without a network. Script stands in for the resolver and
 * the probe: a test sets what resolves and what answers, calls run, and then looks at the JSON
 * result and at the recorded calls. Coroutines are driven to their end by runCoro, so the records
 * are complete when run returns. Target checks are tested apart, through validLatencyTarget and
 * directLatency.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "latency/direct_latency.h"
#include "support/run_coro.h"

namespace quillon::latency {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

TEST(DirectLatency, TargetValidation) {
  struct Case {
    std::string host;
    std::int64_t port;
    bool valid;
  };
  // The limits are tried from both sides: 253 and 254 characters of host, ports 1 and 65535
  // against 0 and 65536. Spaces, slashes, line breaks and a zero byte are refused; the zero byte
  // needs the explicit length to get into the string.
  const std::vector<Case> cases = {
      {"vless.quillon.test", 443, true},
      {"203.0.113.30", 1, true},
      {"2001:db8::1", 65535, true},
      {std::string(253, 'a'), 443, true},
      {std::string(254, 'a'), 443, false},
      {"", 443, false},
      {"bad host", 443, false},
      {"a/b", 443, false},
      {"a\\b", 443, false},
      {std::string("a\0b", 3), 443, false},
      {"a\rb", 443, false},
      {"a\nb", 443, false},
      {"host", 0, false},
      {"host", 65536, false},
      {"host", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLatencyTarget(c.host, c.port), c.valid) << c.host << ":" << c.port;
}

// The whole object is compared, so a refused target must give direct as false and nothing else, no
// time and no error text.
TEST(DirectLatency, InvalidTargetsAreNotMeasured) {
  for (auto [host, port] : std::vector<std::pair<std::string, std::int64_t>>{{"bad host", 443}, {"h", 0}, {"h", 65536}}) {
    Json r = testing::runCoro<Json>([&](asio::io_context&) { return directLatency(host, port); });
    EXPECT_EQ(r, (Json{{"direct", false}})) << host;
  }
}

// A scripted resolver and probe that record what they were asked.
struct Script {
  std::optional<std::vector<std::string>> resolved;  // none: resolution fails
  std::chrono::milliseconds resolveDelay{0};
  std::vector<std::string> reachable;
  int resolveCalls = 0;
  std::vector<std::string> probed;

  // The returned function keeps a pointer to this Script, which must therefore outlive it; run
  // ensures that by finishing the coroutine before it returns.
  LatencyResolve resolve() {
    return [this](const std::string&, Clock::time_point) -> asio::awaitable<Result<std::vector<ip::address>>> {
      ++resolveCalls;
      if (resolveDelay.count() > 0) {
        // Waits on a timer of the running executor, so the delay suspends the coroutine and does
        // not block the thread.
        asio::steady_timer t(co_await asio::this_coro::executor, resolveDelay);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Comes after the delay, so a failure can be made slow too.
      if (!resolved) co_return Error("no such host");
      std::vector<ip::address> out;
      for (const auto& s : *resolved) out.push_back(ip::make_address(s));
      co_return out;
    };
  }
  LatencyProbe probe() {
    return [this](const ip::address& a, std::uint16_t, Clock::time_point) -> asio::awaitable<Status> {
      // Recorded before the answer is decided, so refused addresses show up in probed as well.
      probed.push_back(a.to_string());
      if (std::find(reachable.begin(), reachable.end(), a.to_string()) != reachable.end()) co_return okStatus();
      co_return Error("connect: refused");
    };
  }
  // Takes the deadline afresh for each run. Calls and probes add up in the Script, so a test that
  // counts them uses a new one.
  Json run(const std::string& host) {
    return testing::runCoro<Json>([&](asio::io_context&) {
      return measureDirectLatency(Clock::now() + kLatencyLimit, host, 443, resolve(), probe());
    });
  }
};

TEST(DirectLatency, AnIpLiteralIsProbedWithoutResolving) {
  // resolved stays unset, so asking the resolver would fail the measurement as well as raise the
  // count.
  Script s;
  s.reachable = {"203.0.113.30"};
  Json r = s.run("203.0.113.30");
  EXPECT_EQ(r["direct"], true);
  EXPECT_EQ(s.resolveCalls, 0);
  EXPECT_EQ(s.probed, (std::vector<std::string>{"203.0.113.30"}));
}

TEST(DirectLatency, AddressesAreTriedInOrderSkippingNonGlobalOnes) {
  Script s;
  s.resolved = std::vector<std::string>{"169.254.1.1", "fe80::1", "10.0.0.1", "203.0.113.31", "203.0.113.32"};
  // The last address would answer too; its absence from probed is what shows that trying stops at
  // the first success.
  s.reachable = {"203.0.113.31", "203.0.113.32"};
  Json r = s.run("vless.quillon.test");
  EXPECT_EQ(r["direct"], true);
  // The private one is measured; link-local ones never; the first success ends it.
  EXPECT_EQ(s.probed, (std::vector<std::string>{"10.0.0.1", "203.0.113.31"}));
}

TEST(DirectLatency, NothingMeasuredCases) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> resolved;
    std::vector<std::string> reachable;
  };
  // All seventeen answer in their case, so the number of addresses alone can be the reason nothing
  // is measured.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("203.0.113." + std::to_string(100 + i));
  // The first sixteen, the largest number still tried.
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  const std::vector<Case> cases = {
      {"resolution fails", std::nullopt, {}},
      {"no address", std::vector<std::string>{}, {}},
      {"17 addresses", seventeen, seventeen},
      {"only link-local", std::vector<std::string>{"169.254.0.9"}, {"169.254.0.9"}},
      {"no address answers", sixteen, {}},
  };
  for (const auto& c : cases) {
    Script s;
    s.resolved = c.resolved;
    s.reachable = c.reachable;
    EXPECT_EQ(s.run("vless.quillon.test"), (Json{{"direct", false}})) << c.what;
  }
  Script s;
  s.resolved = sixteen;
  // Just the last one answers, so success takes all sixteen probes, which the count confirms.
  s.reachable = {sixteen.back()};
  EXPECT_EQ(s.run("vless.quillon.test")["direct"], true) << "16 addresses are allowed";
  EXPECT_EQ(s.probed.size(), 16u);
}

TEST(DirectLatency, TheTimeIncludesResolution) {
  Script s;
  s.resolved = std::vector<std::string>{"203.0.113.30"};
  s.reachable = {"203.0.113.30"};
  s.resolveDelay = std::chrono::milliseconds(120);
  Json r = s.run("vless.quillon.test");
  ASSERT_EQ(r["direct"], true);
  // A steady timer doesn't fire early, so 120 is a firm lower bound. There is no upper one, as a
  // busy machine may take longer.
  EXPECT_GE(r["milliseconds"].get<std::int64_t>(), 120);
}

}  // namespace
}  // namespace quillon::latency
