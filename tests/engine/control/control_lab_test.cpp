// The control route and latency measurement against the lab's servers, from the lab's client
// namespace, whose veth plays the physical interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "lab_session.h"
#include "support/require.h"

namespace quillon::testing {
namespace {

using nlohmann::json;

// Every test gets a lab of its own, because GoogleTest builds a new fixture for each one. A fatal
// failure in `SetUp` keeps the test body from running, so the bodies may use `lab` without
// checking it.
class ControlLab : public ::testing::Test {
 protected:
  std::unique_ptr<LabSession> lab;

  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab builds namespaces");
    lab = std::make_unique<LabSession>();
    ASSERT_TRUE(lab->ok()) << "the lab did not come up";
  }

  // One run of the client with these steps; one JSON object per step.
  std::vector<json> client(std::vector<json> steps, bool tunnel = false, std::vector<std::string> env = {},
                           std::string* err = nullptr, bool killSwitch = false) {
    // Options come first, then each step as one JSON argument. Every call starts the client
    // program anew, so steps that are meant to share its cache must go into the same call.
    std::vector<std::string> argv = {QUILLON_LAB_CLIENT};
    if (tunnel) argv.push_back("--tunnel");
    if (killSwitch) argv.push_back("--kill-switch");
    for (const auto& s : steps) argv.push_back(s.dump());
    Ran ran = lab->inClient(argv, env);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    if (err) *err = ran.err;
    std::vector<json> lines;
    std::istringstream out(ran.out);
    std::string line;
    while (std::getline(out, line)) lines.push_back(json::parse(line));
    EXPECT_EQ(lines.size(), steps.size()) << ran.out << ran.err;
    // Callers index the result by step. After a short run the missing entries become null, so the
    // test reports a failure instead of reading past the end.
    lines.resize(steps.size());
    return lines;
  }
  json one(json step, bool tunnel = false) { return client({std::move(step)}, tunnel)[0]; }

  std::vector<json> requests(const std::string& server) { return lab->log(server, "request"); }
};

// Paths are relative to the API: "/updates" reaches the server as "/api/client/v1/updates".
json get(std::string path) { return {{"path", std::move(path)}, {"method", "GET"}}; }
json post(std::string path, std::string body = "{}") {
  return {{"path", std::move(path)}, {"method", "POST"}, {"body", std::move(body)}};
}

TEST_F(ControlLab, BrokenSystemDnsWithoutTunnelTakesThePinnedRoute) {
  for (const char* mode : {"servfail", "lie", "timeout"}) {
    // The request counts below are per mode, so each round has to begin with an empty log.
    lab->reset();
    lab->set("dns.mode", mode);
    json r = one(get("/updates"));
    ASSERT_TRUE(r.contains("result")) << mode << ": " << r.dump();
    EXPECT_EQ(r["result"]["status"], 200) << mode;
    EXPECT_EQ(requests("doh1").size(), 2u) << mode << ": A and AAAA over DNS-over-HTTPS";
    auto service = requests("service");
    ASSERT_EQ(service.size(), 1u) << mode;
    EXPECT_EQ(service[0]["path"], "/api/client/v1/updates");
  }
}

TEST_F(ControlLab, TheDirectAttemptUsesTheSystemResolver) {
  json r = one(get("/me"));
  // A 401 is still an answer from the service. It ends the request on the direct attempt, so no
  // DNS-over-HTTPS query follows.
  EXPECT_EQ(r["result"]["status"], 401);
  EXPECT_TRUE(requests("doh1").empty());
  auto service = requests("service");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(service[0]["headers"].contains("authorization")) << "no token, no Authorization header";
}

TEST_F(ControlLab, ResolverAnswersThatDoNotCount) {
  struct Case {
    const char* doh1;
    const char* doh2;
    bool reached;
  };
  // An answer that does not count sends the client on to the second resolver, which is asked for A
  // and AAAA, hence two requests. If neither resolver gives a usable address, the service is not
  // contacted at all.
  const std::vector<Case> cases = {
      {"cname", "normal", true},   {"private", "normal", true},   {"loopback", "normal", true},
      {"wrong_id", "normal", true}, {"not_response", "normal", true}, {"wrong_question", "normal", true},
      {"garbage", "normal", true}, {"http_500", "normal", true},  {"private", "loopback", false},
      {"servfail", "nxdomain", false}, {"cname", "empty", false},
  };
  for (const auto& c : cases) {
    lab->reset();
    lab->set("doh1.answer", c.doh1);
    lab->set("doh2.answer", c.doh2);
    // With the tunnel flag the pinned route is used although the system's DNS works, so the
    // outcome depends on the two resolvers alone.
    json r = one(get("/updates"), true);
    std::string what = std::string(c.doh1) + "/" + c.doh2;
    if (c.reached) {
      EXPECT_EQ(r["result"]["status"], 200) << what << " " << r.dump();
      EXPECT_EQ(requests("doh2").size(), 2u) << what;
    } else {
      EXPECT_EQ(r["error"], "control DNS unavailable") << what;
      EXPECT_TRUE(requests("service").empty()) << what;
    }
  }
}

TEST_F(ControlLab, TheCacheKeepsTheTtlAndCapsItAt300Seconds) {
  lab->set("doh1.ttl", "60");
  // The first request resolves with two queries and the second uses the cache. Ageing by 61 s
  // passes the TTL of 60, so the last one resolves again: four queries. The ageing step prints a
  // line too, which puts the last request at index 3.
  auto lines = client({get("/updates"), get("/updates"), {{"ageCache", 61}}, get("/updates")}, true);
  // Up to two seconds may pass between resolving and printing.
  EXPECT_GE(lines[0]["cacheSeconds"], 58);
  EXPECT_LE(lines[0]["cacheSeconds"], 60);
  EXPECT_EQ(lines[3]["result"]["status"], 200);
  EXPECT_EQ(requests("doh1").size(), 4u) << "one resolution within the TTL, one after it";

  lab->reset();
  lab->set("doh1.ttl", "86400");
  // At 298 s the entry is still valid, and 3 s more make 301, past the cap of 300 although the
  // server offered 86400. That again makes two resolutions, four queries.
  lines = client({get("/updates"), {{"ageCache", 298}}, get("/updates"), {{"ageCache", 3}}, get("/updates")}, true);
  EXPECT_LE(lines[0]["cacheSeconds"], 300);
  EXPECT_GE(lines[0]["cacheSeconds"], 298);
  EXPECT_EQ(requests("doh1").size(), 4u) << "cached until 300 s, then resolved again";
}

TEST_F(ControlLab, APostThatFailedAfterItsHeadersIsNotRepeated) {
  // The server reads the POST and closes without answering. The client cannot know whether the
  // request took effect, so sending it again could carry it out twice.
  lab->script(json::array({{{"path", "/devices"}, {"method", "POST"}, {"action", "eof"}}}));
  json r = one(post("/devices"));
  EXPECT_EQ(r["error"], "control_connection_eof");
  EXPECT_EQ(requests("service").size(), 1u);
  EXPECT_TRUE(requests("doh1").empty()) << "the pinned route does not run";

  lab->reset();
  // The two scripted closes are used up by the direct attempt and its repeat. The third request,
  // on the pinned route, gets the normal answer.
  lab->script(json::array({{{"path", "/updates"}, {"method", "GET"}, {"action", "eof"}, {"times", 2}}}));
  r = one(get("/updates"));
  EXPECT_EQ(r["result"]["status"], 200) << r.dump();
  EXPECT_EQ(requests("service").size(), 3u) << "twice on the direct attempt, once more pinned";
  EXPECT_EQ(requests("doh1").size(), 2u);
}

TEST_F(ControlLab, PinnedAddressesInTurn) {
  lab->set("zone", R"({"api.quillon.test": ["203.0.113.10", "203.0.113.11"]})");
  // Connects to the first address get no reply, so nothing has been sent when the client turns to
  // the second, whose requests are logged as "service_alt".
  lab->set("blackhole", R"(["203.0.113.10"])");
  json r = one(get("/updates"), true);
  EXPECT_EQ(r["result"]["status"], 200) << r.dump();
  auto alt = requests("service_alt");
  ASSERT_EQ(alt.size(), 1u);

  lab->reset();
  lab->set("zone", R"({"api.quillon.test": ["203.0.113.10", "203.0.113.11"]})");
  // The reset applies only to requests arriving at the first address; the second would answer if
  // it were tried.
  lab->script(json::array({{{"path", "/devices"}, {"method", "POST"}, {"local", "203.0.113.10"}, {"action", "reset"}}}));
  r = one(post("/devices"), true);
  ASSERT_TRUE(r.contains("error")) << r.dump();
  // `rfind` with position 0 looks only at the start of the text, so `npos` means that the error
  // does not begin with this prefix.
  EXPECT_EQ(r["error"].get<std::string>().rfind("control_connection_", 0), std::string::npos)
      << "the transport's own failure: " << r["error"];
  EXPECT_EQ(requests("service").size(), 1u);
  EXPECT_TRUE(requests("service_alt").empty()) << "no second address for a POST that reached the first";
}

TEST_F(ControlLab, RedirectsAndErrorsAreResults) {
  // The target is a path the service does answer, so a client that followed the redirect would
  // leave a second entry in the request log.
  lab->script(json::array({{{"path", "/moved"},
                            {"status", 302},
                            {"headers", {{"Location", "https://api.quillon.test/api/client/v1/updates"}}},
                            {"body_text", "moved"}}}));
  for (bool tunnel : {false, true}) {
    json moved = one(get("/moved"), tunnel);
    // Compares the whole object: status and body are handed on and nothing else, not even the
    // Location header.
    EXPECT_EQ(moved["result"], (json{{"status", 302}, {"body", "moved"}})) << tunnel;
    json missing = one(get("/nothing/here"), tunnel);
    EXPECT_EQ(missing["result"]["status"], 404) << tunnel;
  }
  for (const auto& r : requests("service")) EXPECT_NE(r["path"], "/api/client/v1/updates") << "never followed";
}

TEST_F(ControlLab, FailureCodes) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Each way the service breaks its connection maps to a code of its own. 104 is Linux's number
  // for a connection reset by the peer.
  const std::vector<Case> cases = {
      {"service.conn", "expired", "control_connection_tls_verification"},
      {"service.conn", "wrong_name", "control_connection_hostname"},
      {"service.conn", "unknown_ca", "control_connection_certificate"},
      {"service.conn", "eof", "control_connection_eof"},
      {"service.conn", "reset", "control_connection_system_104"},
      {"service.conn", "stall", "control_connection_timeout"},
      {"doh1.answer", "servfail", "control DNS unavailable"},
  };
  for (const auto& c : cases) {
    lab->reset();
    lab->set(c.key, c.value);
    // Both resolvers have to fail; otherwise the second would supply the address and the request
    // would succeed.
    if (std::string(c.key) == "doh1.answer") lab->set("doh2.answer", c.value);
    json r = one(get("/updates"), true);
    EXPECT_EQ(r["error"], c.error) << c.key << "=" << c.value << " " << r.dump();
  }
}

TEST_F(ControlLab, TraceOnlyWhenSwitchedOn) {
  std::string err;
  auto lines = client({get("/updates")}, true, {"QUILLON_CONTROL_TRACE=1"}, &err);
  EXPECT_EQ(lines[0]["result"]["status"], 200);
  const std::regex format(R"(CONTROL_TRACE (dns|api) [a-z_]+ elapsed_ms=\d+ failed=(true|false))");
  std::istringstream in(err);
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    // The pattern must match the entire line, so any other output on the error stream fails the
    // test as well.
    EXPECT_TRUE(std::regex_match(line, format)) << line;
    // Skips the 14 characters of "CONTROL_TRACE ". A line such as "CONTROL_TRACE dns start
    // elapsed_ms=3 failed=false" is then counted under "dns start".
    auto words = line.substr(14);
    seen[words.substr(0, words.find(" elapsed"))]++;
  }
  // Two of each, one for the A query and one for the AAAA query. The API exchange below happens
  // once.
  EXPECT_EQ(seen["dns start"], 2) << err;
  EXPECT_EQ(seen["dns response_start"], 2) << err;
  for (const char* event : {"api start", "api tcp_start", "api tcp_done", "api tls_start", "api tls_done",
                            "api headers_sent", "api response_start"})
    EXPECT_EQ(seen[event], 1) << event << "\n" << err;
  // Looking up a missing key in the map yields 0, so an event that was not seen compares
  // correctly.
  EXPECT_EQ(seen["api dns_start"], 0) << "a pinned exchange resolves nothing";

  client({get("/updates")}, false, {"QUILLON_CONTROL_TRACE=1"}, &err);
  EXPECT_NE(err.find("CONTROL_TRACE api dns_start "), std::string::npos) << "the direct attempt resolves\n" << err;

  // Being set is not enough: with "0" or "true" the error stream stays empty.
  for (const char* value : {"QUILLON_CONTROL_TRACE=0", "QUILLON_CONTROL_TRACE=true"}) {
    client({get("/updates")}, true, {value}, &err);
    EXPECT_EQ(err, "") << value;
  }
}

TEST_F(ControlLab, Latency) {
  auto measure = [&](std::string host, int port) {
    return one({{"latency", {{"host", std::move(host)}, {"port", port}}}})["result"];
  };
  json literal = measure("203.0.113.10", 443);
  EXPECT_EQ(literal["direct"], true) << literal;
  EXPECT_TRUE(literal.contains("milliseconds"));
  EXPECT_TRUE(lab->log("dns").empty()) << "an IP literal needs no DNS query";

  json named = measure("api.quillon.test", 443);
  EXPECT_EQ(named["direct"], true) << named;
  auto queries = lab->log("dns", "query");
  ASSERT_FALSE(queries.empty());
  // Matches only the beginning of the name, so a trailing dot in the logged form does no harm.
  EXPECT_EQ(queries[0]["name"].get<std::string>().rfind("api.quillon.test", 0), 0u);

  // A failed measurement is exactly this object, with no "milliseconds" field.
  EXPECT_EQ(measure("203.0.113.10", 444), (json{{"direct", false}})) << "closed port";
  EXPECT_EQ(measure("203.0.113.10", 0), (json{{"direct", false}}));
  // Stays in force for the rest of the test. The last measurement uses an IP literal, so it is not
  // affected.
  lab->set("dns.mode", "servfail");
  EXPECT_EQ(measure("api.quillon.test", 443), (json{{"direct", false}}));

  // Without a physical interface carrying a default route nothing is measured.
  Ran removed = lab->inClient({"ip", "route", "del", "default"});
  // The same address and port were measured successfully at the start, so the false below comes
  // from the missing route. This step goes last because measurements after it have no route to
  // use.
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(measure("203.0.113.10", 443), (json{{"direct", false}}));
}

TEST_F(ControlLab, TheKillSwitchBlocksOthersButNotTheEngine) {
  // The limit of 3 seconds makes a blocked curl end with an error instead of hanging.
  json curl = {{"run", {"curl", "-sS", "-o", "/dev/null", "-m", "3", "https://api.quillon.test/api/client/v1/updates"}}};
  auto open = client({curl});
  // The comparison run: only because curl succeeds here does its failure below show that the kill
  // switch blocked it.
  ASSERT_EQ(open[0]["exit"], 0) << "curl reaches the service without the kill switch";

  std::string err;
  // All three steps share one client run, so curl is blocked under the same kill switch that lets
  // the engine's own request and measurement through.
  auto lines = client({curl, get("/updates"), {{"latency", {{"host", "api.quillon.test"}, {"port", 443}}}}}, false, {},
                      &err, true);
  EXPECT_NE(lines[0]["exit"], 0) << "a program of its own is blocked";
  EXPECT_EQ(lines[1]["result"]["status"], 200) << lines[1].dump() << err;
  EXPECT_EQ(lines[2]["result"]["direct"], true) << lines[2].dump();
  EXPECT_EQ(requests("doh1").size(), 2u) << "with the kill switch on, the pinned route is taken";
}

}  // namespace
}  // namespace quillon::testing
