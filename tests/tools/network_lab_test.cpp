// The C++ face of the network lab: a test builds a lab, reaches the fake service from the client
// namespace, sets a fault, reads the event log, and leaves nothing behind.
#include "network_lab.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/require.h"

namespace {

using quillon::lab::NetworkLab;
using quillon::lab::runShell;
using quillon::lab::shellQuote;

bool namespaceExists(const std::string& ns) { return ::access(("/run/netns/" + ns).c_str(), F_OK) == 0; }

class NetworkLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_ROOT("the network lab builds namespaces");
  }
};

TEST_F(NetworkLabTest, ReachesTheServiceAndSetsFaults) {
  std::string client;
  {
    NetworkLab lab;
    client = lab.clientNamespace();
    EXPECT_TRUE(namespaceExists(client));
    EXPECT_EQ(lab.address("service"), "203.0.113.10");

    const std::string curl = "curl -sS -o /dev/null -w %{http_code} https://api.quillon.test/api/client/v1/me";
    auto ok = lab.runClient(curl);
    EXPECT_EQ(ok.output, "401");

    lab.set({{"service.conn", "reset"}});
    EXPECT_EQ(lab.get("service.conn"), "reset");
    auto reset = lab.runClient(curl + " 2>/dev/null");
    // A reset during the handshake is a TLS connect error (35) to curl, or a failed connect (7)
    // when the reset overtakes the end of the TCP handshake on a loaded machine.
    EXPECT_TRUE(reset.exitCode == 35 || reset.exitCode == 7) << reset.exitCode;

    auto events = lab.log("service");
    ASSERT_EQ(events.size(), 3u);  // two connections, one request
    EXPECT_EQ(events[1]["kind"], "request");
    EXPECT_EQ(events[1]["path"], "/api/client/v1/me");
    EXPECT_EQ(events[2]["mode"], "reset");

    EXPECT_THROW(lab.set({{"dns.mode", "sleepy"}}), std::runtime_error);
    auto argv = lab.clientCommand({"true"});
    EXPECT_EQ(argv.at(3), client);
  }
  EXPECT_FALSE(namespaceExists(client));
}

TEST(NetworkLabShell, QuotesForTheShell) {
  auto r = runShell("printf %s " + shellQuote("it's a $HOME `x`"));
  EXPECT_EQ(r.output, "it's a $HOME `x`");
}

}  // namespace
