// The resolved backend against a scripted bus, and the choice between the two backends.

#include "dns/resolved_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dns/chosen_dns.h"
#include "fake_resolved_bus.h"

using namespace quillon;
using namespace quillon::dns;
using quillon::dns::testing::FakeResolvedBus;

using Calls = std::vector<std::string>;

// Drives the resolved backend and the backend choice through a fake bus that records its calls, so
// order and arguments can be compared exactly. ResolvedDns turns an apply into three link calls
// and a restore into one revert, and it remembers the link between them. ChosenDns is given the
// same bus, a resolv.conf path and a state path, and per apply it either makes the bus calls or
// rewrites the file. The choice tests run in a temporary folder, and they check the file as well
// as the bus after each apply and restore.
TEST(ResolvedDns, AnnouncesServersCatchAllDomainAndDefaultRouteOnTheTunnelLink) {
  FakeResolvedBus bus;
  ResolvedDns dns(bus);
  ASSERT_TRUE(dns.apply({7, {"172.31.255.2", "fdfe:dcba:9876::2"}}));
  EXPECT_EQ(bus.calls, (Calls{"SetLinkDNS 7", "SetLinkDomains 7", "SetLinkDefaultRoute 7"}));
  // Servers go out as a family and raw address bytes in network order. In fdfe:dcba:9876::2 the
  // "::" stands for nine zero bytes between 0x76 and the final 2, sixteen bytes in all.
  EXPECT_EQ(bus.servers, (std::vector<LinkServer>{{AF_INET, {172, 31, 255, 2}},
                                                  {AF_INET6, {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}));
  EXPECT_EQ(bus.domains, (std::vector<LinkDomain>{{".", true}}));
  EXPECT_TRUE(bus.defaultRoute);

  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(bus.calls.back(), "RevertLink 7");
  // Emptied so that only calls made by the second restore could show up.
  bus.calls.clear();
  EXPECT_TRUE(dns.restore()) << "a second restore has nothing to do";
  EXPECT_TRUE(bus.calls.empty());
}

TEST(ResolvedDns, AFailedStepRevertsTheLinkAndSaysWhichStep) {
  struct Case {
    const char* failing;
    Calls calls;
    const char* error;
  } cases[] = {
      {"SetLinkDNS", {"SetLinkDNS 3", "RevertLink 3"}, "announce tunnel DNS: access denied"},
      {"SetLinkDomains", {"SetLinkDNS 3", "SetLinkDomains 3", "RevertLink 3"},
       "route every name to tunnel DNS: access denied"},
      {"SetLinkDefaultRoute", {"SetLinkDNS 3", "SetLinkDomains 3", "SetLinkDefaultRoute 3", "RevertLink 3"},
       "make tunnel DNS the default: access denied"},
  };
  // A new bus and a new backend for each case keep a link remembered in one case from causing a
  // revert in the next.
  for (const auto& c : cases) {
    FakeResolvedBus bus;
    bus.failing = c.failing;
    ResolvedDns dns(bus);
    Status applied = dns.apply({3, {"172.31.255.2"}});
    ASSERT_FALSE(applied) << c.failing;
    EXPECT_EQ(applied.error().text(), c.error);
    EXPECT_EQ(bus.calls, c.calls) << c.failing;
    bus.calls.clear();
    EXPECT_TRUE(dns.restore());
    EXPECT_TRUE(bus.calls.empty()) << "nothing is left to revert after a failed apply";
  }
}

TEST(ResolvedDns, BadServersAreRefusedBeforeAnyCall) {
  // The last list starts with a valid address, so the whole list must be checked before the first
  // call goes out.
  for (std::vector<std::string> servers : {std::vector<std::string>{}, {"resolver.example"}, {"172.31.255.2", "1.2.3"}}) {
    FakeResolvedBus bus;
    ResolvedDns dns(bus);
    EXPECT_FALSE(dns.apply({3, servers}));
    EXPECT_TRUE(bus.calls.empty());
  }
}

TEST(ResolvedDns, ANewTunnelLinkRevertsTheOldOne) {
  FakeResolvedBus bus;
  ResolvedDns dns(bus);
  ASSERT_TRUE(dns.apply({3, {"172.31.255.2"}}));
  ASSERT_TRUE(dns.apply({4, {"172.31.255.2"}}));
  // The old link is reverted before anything is announced on the new one, so the two never hold
  // the tunnel's DNS together.
  EXPECT_EQ(bus.calls, (Calls{"SetLinkDNS 3", "SetLinkDomains 3", "SetLinkDefaultRoute 3", "RevertLink 3",
                              "SetLinkDNS 4", "SetLinkDomains 4", "SetLinkDefaultRoute 4"}));
}

namespace {

// The process id in the folder name keeps test processes running at the same time apart. SetUp
// creates only "etc"; the "state" path handed to ChosenDns does not exist at first.
class ChoiceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("quillon-dns-choice-" + std::to_string(::getpid()));
    // A run that ended before TearDown may have left a folder under the same process id.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "etc");
    file = (root / "etc" / "resolv.conf").string();
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step reads it.
  void write(const std::string& text) { std::ofstream(file) << text; }
  std::string read() {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path root;
  std::string file;
};

}  // namespace

TEST_F(ChoiceFolder, ResolvedOnlyWhileItRunsAndTheFileHandsLookupsToIt) {
  struct Case {
    bool running;
    const char* link;  // nullptr: a plain file with `content`
    const char* content;
    bool resolved;
  } cases[] = {
      {true, nullptr, "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
      {true, "/run/systemd/resolve/stub-resolv.conf", nullptr, true},
      {true, "/run/systemd/resolve/resolv.conf", nullptr, true},
      {false, nullptr, "nameserver 127.0.0.53\n", false},
      {true, nullptr, "nameserver 192.168.1.1\n", false},
      {true, nullptr, "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {true, nullptr, "", false},
      {true, "/run/resolvconf/resolv.conf", nullptr, false},
  };
  for (const auto& c : cases) {
    // Removes a link itself, not its target. Without this, create_symlink would fail on an
    // existing name and write would follow a link left by the previous case.
    std::filesystem::remove(file);
    if (c.link) std::filesystem::create_symlink(c.link, file);
    else write(c.content);
    FakeResolvedBus bus;
    bus.isRunning = c.running;
    {
      ChosenDns dns(bus, file, (root / "state").string());
      ASSERT_TRUE(dns.apply({9, {"172.31.255.2"}})) << (c.link ? c.link : c.content);
      EXPECT_EQ(!bus.calls.empty(), c.resolved) << (c.link ? c.link : c.content);
      // A link survives apply only when resolved is used. Plain files give false on both sides.
      EXPECT_EQ(std::filesystem::is_symlink(file), c.link && c.resolved) << "the file is replaced only without resolved";
      ASSERT_TRUE(dns.restore());
    }
    // Compares the text of the link, so its target need not exist on the machine running the
    // tests.
    if (c.link) EXPECT_EQ(std::filesystem::read_symlink(file), c.link);
    else EXPECT_EQ(read(), c.content);
    if (c.resolved) EXPECT_EQ(bus.calls.back(), "RevertLink 9");
  }
}

TEST_F(ChoiceFolder, ResolvedStoppingBetweenTunnelsMovesToTheFile) {
  write("nameserver 127.0.0.53\n");
  FakeResolvedBus bus;
  ChosenDns dns(bus, file, (root / "state").string());
  ASSERT_TRUE(dns.apply({9, {"172.31.255.2"}}));
  // With resolved in use the server travels over the bus and the file stays as it was.
  EXPECT_EQ(read(), "nameserver 127.0.0.53\n");
  bus.isRunning = false;
  ASSERT_TRUE(dns.apply({10, {"172.31.255.2"}}));
  EXPECT_EQ(bus.calls.back(), "RevertLink 9") << "the old link is undone when the backend changes";
  EXPECT_NE(read().find("nameserver 172.31.255.2\n"), std::string::npos);
  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(read(), "nameserver 127.0.0.53\n");
}

TEST_F(ChoiceFolder, AFileLeftReplacedByACrashIsRestoredWhenTheLayerIsMade) {
  write("nameserver 192.168.1.1\n");
  FakeResolvedBus bus;
  bus.isRunning = false;
  {
    // Uses the same state path as the next object, which is how the original content can be found
    // again.
    ChosenDns crashed(bus, file, (root / "state").string());
    ASSERT_TRUE(crashed.apply({9, {"172.31.255.2"}}));
  }  // gone without restore, as a killed engine
  EXPECT_NE(read(), "nameserver 192.168.1.1\n");
  ChosenDns next(bus, file, (root / "state").string());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
}
