// The sd-bus backend against a bus of the test's own: a private dbus-daemon, set as the system bus
// through DBUS_SYSTEM_BUS_ADDRESS, with a scripted resolved on it that records the calls it got.

#include "dns/resolved_bus_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dns/resolved_dns.h"
#include "support/require.h"

using namespace quillon;
using namespace quillon::dns;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// The import is tried for real, because Python can be installed without the bindings. A missing
// Python fails it too.
bool pythonHasGio() { return std::system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") == 0; }

// A program whose output is read line by line; its first line is its process id.
class Program {
 public:
  // popen does not tell the process id, so the program must print it first. The constructor waits
  // for that line.
  explicit Program(const std::string& command) : out_(::popen(command.c_str(), "r")) {
    if (out_) pid_ = std::atoi(line().c_str());
  }
  ~Program() {
    // The signal has to come first, as pclose waits for the program to end and a daemon would not
    // end by itself.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) ::pclose(out_);
  }
  // Waits until a line arrives. It returns an empty string once the output ends or if the program
  // never started, so a comparison with expected text fails instead of hanging.
  std::string line() {
    char buffer[4096];
    if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  FILE* out_ = nullptr;
  pid_t pid_ = -1;
};

class ResolvedBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE(fs::exists(kDaemon), "dbus-daemon (package dbus)");
    QUILLON_REQUIRE(pythonHasGio(), "Python's GObject bindings (package python3-gi)");
    folder_ = fs::temp_directory_path() / ("quillon-resolved-bus-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    address_ = "unix:path=" + (folder_ / "bus").string();
    // The stream is a temporary that closes at the end of the statement, so the whole
    // configuration is on disk before the daemon reads it.
    std::ofstream(folder_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    // --print-pid comes first, so the program's first line is the daemon's id.
    daemon_ = std::make_unique<Program>(std::string(kDaemon) + " --nofork --print-pid=1 --config-file=" +
                                        (folder_ / "bus.conf").string());
    // The daemon's id does not prove that it is listening, so the socket is waited for before
    // anyone connects.
    ASSERT_TRUE(waitForSocket()) << "the bus did not come up";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    // The scripted resolved is a client of the daemon and goes first. The variable is cleared so
    // that nothing later looks for the deleted socket.
    resolved_.reset();
    daemon_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    fs::remove_all(folder_);
  }

  bool waitForSocket() {
    // 500 tries of 10 ms make about five seconds at most.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(folder_ / "bus")) return true;
      ::usleep(10000);
    }
    return false;
  }

  // `links` are the indexes known from the start, `late` the one that turns up afterwards.
  void startResolved(const std::string& links, const std::string& late = "") {
    resolved_ = std::make_unique<Program>(std::string(kPython) + " -B " + QUILLON_FAKE_RESOLVED + " " + address_ +
                                          " " + links + " " + late);
    // The process id was already taken by the constructor, so this is the second line. Waiting for
    // it keeps calls from reaching the bus too early.
    ASSERT_EQ(resolved_->line(), "ready");
  }

  fs::path folder_;
  std::string address_;
  std::unique_ptr<Program> daemon_, resolved_;
};

}  // namespace

TEST_F(ResolvedBusTest, RunningOnlyWhileResolvedOwnsItsName) {
  // The same object is asked before and after the start, so its answer must not be remembered from
  // the first time.
  auto bus = systemResolvedBus();
  EXPECT_FALSE(bus->running());
  startResolved("7");
  EXPECT_TRUE(bus->running());
}

TEST_F(ResolvedBusTest, TheLinkCallsArriveAsResolvedReadsThem) {
  startResolved("7");
  auto bus = systemResolvedBus();
  ResolvedDns dns(*bus);
  ASSERT_TRUE(dns.apply({7, {"172.31.255.2", "fdfe:dcba:9876::2"}}));
  ASSERT_TRUE(dns.restore());
  // The recorded lines come in call order: three from apply, one from restore. Families 2 and 10
  // are AF_INET and AF_INET6 on Linux, and addresses travel as bytes in network order, so fdfe
  // becomes 253, 254.
  EXPECT_EQ(json::parse(resolved_->line()),
            json::parse(R"(["SetLinkDNS", 7, [[2, [172, 31, 255, 2]],
                           [10, [253, 254, 220, 186, 152, 118, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]]]])"));
  // The root domain "." with true is a routing-only domain: it sends lookups for all names to this
  // link without becoming a search suffix.
  EXPECT_EQ(json::parse(resolved_->line()), json::parse(R"(["SetLinkDomains", 7, [[".", true]]])"));
  EXPECT_EQ(json::parse(resolved_->line()), json::parse(R"(["SetLinkDefaultRoute", 7, true])"));
  EXPECT_EQ(json::parse(resolved_->line()), json::parse(R"(["RevertLink", 7])"));
}

TEST_F(ResolvedBusTest, ALinkResolvedLearnsOfLateIsWaitedForAndAGoneOneNeedsNoRevert) {
  startResolved("7", "8");
  auto bus = systemResolvedBus();
  // Link 8 is not known at first, so success here means that the backend waited for it.
  EXPECT_TRUE(bus->setLinkDns(8, {{AF_INET, {172, 31, 255, 2}}}));
  EXPECT_EQ(json::parse(resolved_->line())[0], "SetLinkDNS");
  EXPECT_TRUE(bus->revertLink(99)) << "a link that is gone has nothing to revert";
  // The same unknown link is an error for a setter, because the setting did not take effect. The
  // text starts with the method so that the failed step can be told.
  Status unknown = bus->setLinkDefaultRoute(99, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "SetLinkDefaultRoute: Link 99 not known");
}

TEST_F(ResolvedBusTest, WithoutASystemBusResolvedIsNotRunningAndCallsSaySo) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "nothing").string()).c_str(), 1);
  // A bus object is returned even when nothing listens at the address. The failure appears in each
  // call's own result.
  auto bus = systemResolvedBus();
  EXPECT_FALSE(bus->running());
  Status failed = bus->revertLink(7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "RevertLink: no system bus");
}
