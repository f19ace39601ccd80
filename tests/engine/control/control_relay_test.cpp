/*
 * Checks the control request path at two levels: the helpers that validate, build and read a
 * message are called directly, and the whole control() coroutine runs against a fake host and a
 * scripted exchange. The Relay fixture's call() joins host, resolver URLs and script into a route.
 * What the route sends is recorded in script.seen, and the tests judge it by that record together
 * with the result. Among exchanges with the service, an empty pinned field marks the direct
 * attempt and an address marks the pinned route, whose addresses come from script.zone or from
 * host.cache. Host and script outlive a call, so tests that loop over cases must clear the state
 * they depend on.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "control/control_relay.h"
#include "fake_control_host.h"
#include "latency/deadline_error.h"
#include "scripted_exchange.h"
#include "support/run_coro.h"

namespace quillon::control {
namespace {

namespace asio = boost::asio;
using namespace testing;

constexpr char kHost[] = "api.quillon.test";
// The resolver addresses serve twice, as hosts in the DNS-over-HTTPS URLs and as keys into
// script.zone and script.resolverStatus, so both uses must keep the same text.
constexpr char kDoh1[] = "203.0.113.53";
constexpr char kDoh2[] = "203.0.113.54";

// Fails both lookups, so no result in these tests can rest on the routes or links of the machine
// that runs them.
class NoInterfaces final : public latency::InterfaceTable {
 public:
  Result<std::vector<latency::DefaultRoute>> defaultRoutes(latency::Family) override { return Error("unused"); }
  Result<std::vector<latency::LinkRow>> links() override { return Error("unused"); }
};

class Relay : public ::testing::Test {
 protected:
  FakeControlHost host;
  NoInterfaces interfaces;
  ScriptedExchange script;

  void SetUp() override {
    script.zone[kDoh1] = {a(kHost, {203, 0, 113, 10}), a(kHost, {203, 0, 113, 11})};
    script.zone[kDoh2] = {a(kHost, {203, 0, 113, 10})};
  }

  // Builds a new route for each call, so what one call leaves for the next within a test is the
  // state in host, with its address cache, and in script. The parameters are held by value here
  // because the coroutine reaches them through reference captures until runCoro returns.
  Result<Json> call(std::string path, std::string method, std::string body = "", std::string token = "") {
    ControlRoute route{host, interfaces, kHost,
                       {std::string("https://") + kDoh1 + "/dns-query", std::string("https://") + kDoh2 + "/dns-query"},
                       script.exchange()};
    auto done = quillon::testing::runCoro<std::optional<Result<Json>>>(
        [&](asio::io_context&) -> asio::awaitable<std::optional<Result<Json>>> {
          Result<Json> r = co_await control(route, path, method, body, token);
          co_return r;
        });
    return std::move(*done);
  }
};

TEST(ControlRequestValidation, Table) {
  struct Case {
    std::string path, method, body, token;
    const char* failure;  // nullptr: accepted
  };
  // The rows also fix the order of the checks: path, then method, then body and token, so a
  // request wrong in every part reports "invalid path". The body limit is inclusive: exactly
  // kControlBodyLimit bytes pass and one more fails. In a token, bytes below 0x20 and 0x7f are
  // refused, since a CR or LF would end the header line, while space, ~ and bytes from 0x80 pass.
  // The NUL row needs its explicit length of 3, and "\x1f" "b" is split because b would otherwise
  // be read as another hex digit.
  const std::vector<Case> cases = {
      {"/me", "GET", "", "", nullptr},
      {"/wireguard/1/claim", "POST", "{}", "tok", nullptr},
      {"/devices/Ab_9-x", "DELETE", "", "", nullptr},
      {"/", "GET", "", "", nullptr},
      {"me", "GET", "", "", "invalid path"},
      {"", "GET", "", "", "invalid path"},
      {"//me", "GET", "", "", "invalid path"},
      {"/a//b", "GET", "", "", "invalid path"},
      {"/me?x=1", "GET", "", "", "invalid path"},
      {"/me%2f", "GET", "", "", "invalid path"},
      {"/me/../x", "GET", "", "", "invalid path"},
      {"/m e", "GET", "", "", "invalid path"},
      {"/me", "get", "", "", "invalid method"},
      {"/me", "PUT", "", "", "invalid method"},
      {"/me", "", "", "", "invalid method"},
      {"bad path", "bad", std::string(kControlBodyLimit + 1, 'x'), "a\nb", "invalid path"},
      {"/me", "bad", std::string(kControlBodyLimit + 1, 'x'), "", "invalid method"},
      {"/me", "POST", std::string(kControlBodyLimit, 'x'), "", nullptr},
      {"/me", "POST", std::string(kControlBodyLimit + 1, 'x'), "", "invalid request"},
      {"/me", "GET", "", "a\rb", "invalid request"},
      {"/me", "GET", "", "a\nb", "invalid request"},
      {"/me", "GET", "", std::string("a\0b", 3), "invalid request"},
      {"/me", "GET", "", "a\tb", "invalid request"},
      {"/me", "GET", "", "a\x1f" "b", "invalid request"},
      {"/me", "GET", "", "a\x7f" "b", "invalid request"},
      {"/me", "GET", "", "a b~\x80\xff", nullptr},
  };
  for (const auto& c : cases) {
    Status s = validateControlRequest(c.path, c.method, c.body, c.token);
    if (!c.failure) {
      EXPECT_TRUE(s) << c.path << " " << c.method;
    } else {
      // Fatal on purpose: the next line reads s.error(), which is there only when the request was
      // refused.
      ASSERT_FALSE(s) << c.path << " " << c.method;
      EXPECT_EQ(s.error().text(), c.failure) << c.path << " " << c.method;
    }
  }
}

// The path is appended to a fixed prefix, so "/me" becomes "/api/client/v1/me". An empty token
// leaves the Authorization header out altogether instead of sending an empty one. Headers are
// compared as a vector, so their order counts too.
TEST(ControlRequestBuilding, HeadersTargetAndBody) {
  auto plain = buildControlRequest(kHost, "/me", "GET", "", "");
  EXPECT_EQ(plain.host, kHost);
  EXPECT_EQ(plain.port, 443);
  EXPECT_EQ(plain.target, "/api/client/v1/me");
  EXPECT_EQ(plain.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  auto authed = buildControlRequest(kHost, "/devices", "GET", "{\"x\":1}", "tok");
  EXPECT_EQ(authed.body, "{\"x\":1}") << "a body goes out also with GET";
  EXPECT_EQ(authed.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}}));
}

// An HTTP error status still gives a successful Result: the caller has to look at "status" to tell
// 500 from 200. The body is handed on as a string, not parsed into JSON.
TEST(ReadControlResponse, StatusesAreResultsAndBadBodiesAreNot) {
  for (int status : {200, 302, 404, 500}) {
    auto r = readControlResponse(ControlHttpResponse{status, false, "{\"error\":\"x\"}"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"status", status}, {"body", "{\"error\":\"x\"}"}}));
  }
  // Status 200 shows that this refusal does not come from the status.
  auto bad = readControlResponse(ControlHttpResponse{200, true, ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid response");
}

TEST_F(Relay, InvalidRequestsNeverTravel) {
  auto r = call("/me?x", "GET");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid path");
  // Nothing at all was sent, neither a resolver query nor a direct attempt, so validation comes
  // before both.
  EXPECT_TRUE(script.seen.empty());
}

TEST_F(Relay, PlainStateGoesDirectUnderTheEngineLock) {
  script.service = [](const SeenExchange&) { return answer(404, "{\"error\":\"not_found\"}"); };
  auto r = call("/me", "GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"status", 404}, {"body", "{\"error\":\"not_found\"}"}}));
  // One exchange in total: a 404 is an answer, not a transport failure, so it leads to no resolver
  // query and no repeat over the pinned route.
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(script.seen[0].pinned, "");
  EXPECT_EQ(script.seen[0].host, kHost);
  // The fake finds this out by trying the lock inside plainStateLocked(): a tryLock() that fails
  // means the lock is held at that moment.
  EXPECT_TRUE(host.lockedWhenAsked);
}

// Each case changes a single condition, which shows that any one of the four is enough to rule out
// the direct attempt.
TEST_F(Relay, AnythingButThePlainStateTakesThePinnedRoute) {
  struct Case {
    const char* what;
    std::function<void(FakeControlHost&)> set;
  };
  const std::vector<Case> cases = {
      {"tunnel or proxy core", [](FakeControlHost& h) { h.plain = false; }},
      {"WireGuard session", [](FakeControlHost& h) { h.wireGuardSession = true; }},
      {"kill switch", [](FakeControlHost& h) { h.guardSession = true; }},
      {"WireGuard service exists", [](FakeControlHost& h) { h.wireGuardAbsent = false; }},
  };
  for (const auto& c : cases) {
    // Restores the plain state so that only the condition set next differs, and empties the
    // address cache so that no case inherits addresses from the one before.
    host.reset();
    c.set(host);
    script.seen.clear();
    auto r = call("/me", "GET");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ((*r)["status"], 200) << c.what;
    EXPECT_TRUE(script.serviceExchanges(false).empty()) << c.what;
    auto pinned = script.serviceExchanges(true);
    ASSERT_EQ(pinned.size(), 1u) << c.what;
    EXPECT_EQ(pinned[0].pinned, "203.0.113.10") << c.what;
    EXPECT_EQ(pinned[0].host, kHost) << c.what;
  }
}

// A GET is repeated over the pinned route however far the direct attempt got. A POST or DELETE is
// repeated only when it failed before the handshake, because after that the service may already
// have acted on it and a second copy could act twice.
TEST_F(Relay, DirectFailuresAndWhetherThePinnedRouteRepeats) {
  struct Case {
    const char* what;
    std::string method;
    Scripted direct;
    bool pinnedRuns;
    const char* failure;  // of the whole request when the pinned route does not run
  };
  // The expected code for a reset connection contains the system's error number: connection_reset
  // is ECONNRESET, which is 104 on Linux.
  const std::vector<Case> cases = {
      {"GET, system DNS broken", "GET", failure(TransportFailure::ofCode("lookup", asio::error::host_not_found)), true,
       nullptr},
      {"POST, system DNS broken", "POST", failure(TransportFailure::ofCode("lookup", asio::error::host_not_found)),
       true, nullptr},
      {"GET after its headers were sent", "GET", failure(TransportFailure::ofCode("read", asio::error::eof), Reached::headers),
       true, nullptr},
      {"POST after its headers were sent", "POST",
       failure(TransportFailure::ofCode("read", asio::error::eof), Reached::headers), false, "control_connection_eof"},
      {"DELETE after the handshake", "DELETE",
       failure(TransportFailure::ofCode("write", asio::error::connection_reset), Reached::handshake), false,
       "control_connection_system_104"},
  };
  for (const auto& c : cases) {
    host.reset();
    script.seen.clear();
    // The pinned route answers 201, a status the direct attempt never gives here, so seeing 201
    // proves which route produced the result.
    script.service = [&](const SeenExchange& s) { return s.pinned.empty() ? c.direct : answer(201); };
    auto r = call("/me", c.method, c.method == "GET" ? "" : "{}");
    if (c.pinnedRuns) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ((*r)["status"], 201) << c.what;
      EXPECT_EQ(script.serviceExchanges(true).size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.failure) << c.what;
      // The request ends before any DNS work: the decision not to repeat is made ahead of
      // resolving.
      EXPECT_EQ(script.resolverQueries(), 0) << c.what;
      EXPECT_TRUE(script.serviceExchanges(true).empty()) << c.what;
      EXPECT_EQ(script.serviceExchanges(false).size(), 1u) << c.what << ": sent once, not retried";
    }
  }
}

// Two decisions are checked for each failed address: whether to try it once more, and whether to
// go on to the next. A timeout gives .10, .10, .11, while a refused connection gives .10, .11. A
// POST whose headers went out stops after the first try, since any repeat could carry it out
// twice.
TEST_F(Relay, PinnedAddressesInTurn) {
  // Not being in the plain state removes the direct attempt, so the service sees pinned exchanges
  // only.
  host.plain = false;
  struct Case {
    const char* what;
    std::string method;
    Scripted first;  // what 203.0.113.10 does
    std::vector<std::string> tried;
    const char* failure;  // nullptr: 203.0.113.11 answers
  };
  auto timeout = TransportFailure::ofCode("dial", latency::deadlineExceeded());
  auto refused = TransportFailure::ofCode("dial", asio::error::connection_refused);
  auto reset = TransportFailure::ofCode("read", asio::error::eof);
  // The stopped POST reports the transport's own text, "read: End of file", whereas the same
  // failure on a direct attempt is reported as control_connection_eof.
  const std::vector<Case> cases = {
      {"GET: first times out twice", "GET", failure(timeout), {"203.0.113.10", "203.0.113.10", "203.0.113.11"}, nullptr},
      {"GET: first refused, not retried", "GET", failure(refused), {"203.0.113.10", "203.0.113.11"}, nullptr},
      {"GET after headers: retried, then the next", "GET", failure(reset, Reached::headers),
       {"203.0.113.10", "203.0.113.10", "203.0.113.11"}, nullptr},
      {"POST before the handshake: next address", "POST", failure(timeout),
       {"203.0.113.10", "203.0.113.10", "203.0.113.11"}, nullptr},
      {"POST after its headers: stops", "POST", failure(reset, Reached::headers), {"203.0.113.10"},
       "read: End of file"},
  };
  for (const auto& c : cases) {
    script.seen.clear();
    // Forces each case to resolve again, so the address order comes from the zone and not from an
    // earlier case.
    host.cache = {};
    script.service = [&](const SeenExchange& s) { return s.pinned == "203.0.113.10" ? c.first : answer(200); };
    auto r = call("/x", c.method);
    std::vector<std::string> tried;
    for (const auto& s : script.serviceExchanges(true)) tried.push_back(s.pinned);
    EXPECT_EQ(tried, c.tried) << c.what;
    if (!c.failure) {
      ASSERT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.failure) << c.what;
    }
  }
}

TEST_F(Relay, EveryAddressFailedGivesTheLastCode) {
  host.plain = false;
  script.service = [](const SeenExchange& s) {
    if (s.pinned == "203.0.113.10") return failure(TransportFailure::ofCode("dial", asio::error::connection_refused));
    TransportFailure f = TransportFailure::ofCode("tls handshake", asio::error::eof);
    // The certificate problem takes precedence over the code beside it: the result ends in
    // "hostname", not in "eof".
    f.certificate = CertificateProblem::hostname;
    return failure(f);
  };
  auto r = call("/me", "GET");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "control_connection_hostname");
  EXPECT_EQ(script.serviceExchanges(true).size(), 2u) << "a certificate failure is not retried";
}

// The second resolver is consulted when the first gives no usable address. In the fallback cases
// the two hold different addresses, so the pinned address reveals whose answer was used.
TEST_F(Relay, ResolverAnswersAndTheirFallback) {
  host.plain = false;
  struct Case {
    const char* what;
    std::vector<RecordSpec> first;
    std::optional<int> firstStatus;
    std::vector<RecordSpec> second;
    std::vector<std::string> pinned;  // empty: "control DNS unavailable"
  };
  // The data is a name in DNS wire form: 5 is the length of the label "alias" and the 0 ends the
  // name.
  RecordSpec cname{kHost, kTypeCNAME, 300, {5, 'a', 'l', 'i', 'a', 's', 0}};
  const std::vector<Case> cases = {
      {"first resolver", {a(kHost, {203, 0, 113, 11})}, std::nullopt, {}, {"203.0.113.11"}},
      {"first CNAME only", {cname, a("alias.api.quillon.test", {203, 0, 113, 66})}, std::nullopt,
       {a(kHost, {203, 0, 113, 10})}, {"203.0.113.10"}},
      {"first private", {a(kHost, {10, 0, 0, 1})}, std::nullopt, {a(kHost, {203, 0, 113, 10})}, {"203.0.113.10"}},
      {"first loopback", {a(kHost, {127, 0, 0, 1})}, std::nullopt, {a(kHost, {203, 0, 113, 10})}, {"203.0.113.10"}},
      {"first HTTP 500", {a(kHost, {203, 0, 113, 11})}, 500, {a(kHost, {203, 0, 113, 10})}, {"203.0.113.10"}},
      {"neither", {cname}, std::nullopt, {a(kHost, {10, 1, 1, 1})}, {}},
  };
  for (const auto& c : cases) {
    script.seen.clear();
    // Without this the 500 set for one case would also apply to the next, and a filled cache would
    // keep the resolvers from being asked.
    script.resolverStatus.clear();
    host.cache = {};
    script.zone[kDoh1] = c.first;
    script.zone[kDoh2] = c.second;
    if (c.firstStatus) script.resolverStatus[kDoh1] = *c.firstStatus;
    auto r = call("/me", "GET");
    std::vector<std::string> pinned;
    for (const auto& s : script.serviceExchanges(true)) pinned.push_back(s.pinned);
    EXPECT_EQ(pinned, c.pinned) << c.what;
    if (c.pinned.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), "control DNS unavailable") << c.what;
      // A failed resolution stores nothing, so an empty cache stays empty.
      EXPECT_TRUE(host.cache.controlIPs.empty()) << c.what;
    }
  }
}

TEST_F(Relay, ResolverQueriesAreDnsOverHttpsAThenAAAA) {
  host.plain = false;
  ASSERT_TRUE(call("/me", "GET"));
  // Both queries go to the first resolver. It returned usable addresses, so the second is not
  // asked.
  ASSERT_EQ(script.resolverQueries(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& q = script.seen[static_cast<std::size_t>(i)];
    EXPECT_EQ(q.host, kDoh1);
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}}));
    std::vector<std::uint8_t> wire(q.body.begin(), q.body.end());
    auto m = decodeDnsMessage(wire);
    ASSERT_TRUE(m);
    // Only the recursion desired bit is set. The response bit is clear, which marks the message as
    // a query.
    EXPECT_EQ(m->flags, 0x0100);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].type, i == 0 ? kTypeA : kTypeAAAA);
  }
}

TEST_F(Relay, TheCacheHoldsForTheTtlCappedAt300Seconds) {
  host.plain = false;
  script.zone[kDoh1] = {a(kHost, {203, 0, 113, 10}, 60)};
  // Taken before the call because the expiry is computed somewhere inside it: it must lie between
  // this moment plus 60 seconds and the time after the call plus 60 seconds.
  auto before = Clock::now();
  ASSERT_TRUE(call("/me", "GET"));
  EXPECT_EQ(script.resolverQueries(), 2);
  EXPECT_LE(host.cache.controlDNSExpires, Clock::now() + std::chrono::seconds(60));
  EXPECT_GE(host.cache.controlDNSExpires, before + std::chrono::seconds(60));
  ASSERT_TRUE(call("/me", "GET"));
  EXPECT_EQ(script.resolverQueries(), 2) << "within the TTL the cache answers";
  // Moves the expiry into the past instead of waiting out the TTL.
  host.cache.controlDNSExpires = Clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(call("/me", "GET"));
  EXPECT_EQ(script.resolverQueries(), 4) << "an expired cache is resolved again";

  script.zone[kDoh1] = {a(kHost, {203, 0, 113, 10}, 86400)};
  // The previous call left an entry valid for about 60 seconds. If it stayed, nothing would be
  // resolved and the check below would pass without testing the cap, which turns 86400 seconds
  // into 300.
  host.cache = {};
  ASSERT_TRUE(call("/me", "GET"));
  EXPECT_LE(host.cache.controlDNSExpires, Clock::now() + std::chrono::seconds(300));
}

TEST_F(Relay, AFailedResolutionKeepsTheExpiredCacheButDoesNotUseIt) {
  host.plain = false;
  host.cache.controlIPs = {boost::asio::ip::make_address("203.0.113.11")};
  host.cache.controlDNSExpires = Clock::now() - std::chrono::seconds(1);
  // Empty zones leave both resolvers without an address to offer, so resolution fails as a whole.
  script.zone[kDoh1] = {};
  script.zone[kDoh2] = {};
  auto r = call("/me", "GET");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "control DNS unavailable");
  EXPECT_EQ(host.cache.controlIPs.size(), 1u);
  EXPECT_TRUE(script.serviceExchanges(true).empty());
}

}  // namespace
}  // namespace quillon::control
