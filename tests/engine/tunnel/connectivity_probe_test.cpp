// The probes against the lab's real check pages, in every way a page can be wrong.

#include "tunnel/connectivity_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>

#include "core/stream/socket_stream.h"
#include "network_lab.h"
#include "support/run_coro.h"

namespace asio = boost::asio;
using namespace quillon;
using quillon::tunnel::connectivityTarget;

namespace {

// Puts the calling thread into a network namespace for the life of the object.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    // Opened before the switch, because this descriptor is the destructor's way back. setns moves
    // only the calling thread, and threads it starts afterwards inherit the namespace, so a socket
    // lands in the lab only when it is made by this thread, or by one it starts, while the object
    // lives.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // A namespace that a thread has joined stays alive without the descriptor, so it can be closed
    // at once whether or not setns worked.
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

class ConnectivityProbeTest : public ::testing::Test {
 protected:
  // One lab serves the whole suite. Its CA file goes into the variable from which OpenSSL takes
  // its default certificates, so a normal lab page can pass verification while a page signed by
  // another CA still fails.
  static void SetUpTestSuite() {
    lab_ = new lab::NetworkLab();
    ::setenv("SSL_CERT_FILE", lab_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  // The lab outlives each test, so settings left by the previous one have to be dropped here.
  void SetUp() override { lab_->reset(); }

  // Plain TCP from the client namespace to the lab address of the page's host, standing in for
  // the proxy core's dial through the tunnel.
  static tunnel::ProbeDialer labDialer() {
    return [](std::string destination) -> asio::awaitable<Result<core::StreamPtr>> {
      static const std::map<std::string, std::string> hosts = {
          {"connectivity.quillon.test", "203.0.113.20"}, {"captive.quillon.test", "203.0.113.21"}};
      // The destination has the form "tcp:host:port": "tcp:captive.quillon.test:443" becomes
      // "captive.quillon.test:443", and cutting at the last colon leaves the host. The port in the
      // text is not used, since the connect below always goes to 443.
      std::string hostPort = destination.substr(4);  // after "tcp:"
      std::string host = hostPort.substr(0, hostPort.rfind(':'));
      auto found = hosts.find(host);
      if (found == hosts.end()) co_return Error("unknown lab host");
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      // redirect_error puts a failed connect into ec, so it comes back as an Error value and not
      // as an exception thrown through the probe.
      co_await socket.async_connect({asio::ip::make_address(found->second), 443},
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error("connect failed");
      co_return core::StreamPtr(std::make_shared<core::SocketStream>(std::move(socket)));
    };
  }

  static bool probe(const connectivityTarget& target) {
    InNamespace client(lab_->clientNamespace());
    EXPECT_TRUE(client.entered());
    return quillon::testing::runCoro<bool>([&](asio::io_context&) {
      return tunnel::vpnProbe(labDialer(), core::CancelScope::make(), target);
    });
  }

  // Runs several targets under one scope and gives the joint verdict, where probe() judges a
  // single page.
  static bool probes(std::vector<connectivityTarget> targets, core::CancelScopePtr scope = core::CancelScope::make()) {
    InNamespace client(lab_->clientNamespace());
    return quillon::testing::runCoro<bool>([&](asio::io_context&) { return tunnel::vpnProbes(labDialer(), scope, targets); });
  }

  static inline lab::NetworkLab* lab_ = nullptr;
};

const connectivityTarget k204{"https://connectivity.quillon.test/generate_204", 204, ""};
const connectivityTarget kSuccess{"https://captive.quillon.test/library/test/success.html", 200, "Success"};

}  // namespace

TEST_F(ConnectivityProbeTest, PagesAreJudgedByStatusAndBody) {
  struct Case {
    const char* setting;
    const char* value;
    const connectivityTarget* target;
    bool ok;
  } cases[] = {
      {"generate204.page", "normal", &k204, true},
      {"generate204.page", "body", &k204, false},
      {"generate204.page", "status_200", &k204, false},
      {"generate204.page", "redirect", &k204, false},
      {"generate204.page", "large", &k204, false},
      {"success.page", "normal", &kSuccess, true},
      {"success.page", "no_marker", &kSuccess, false},
      {"success.page", "status_204", &kSuccess, false},
      {"success.page", "redirect", &kSuccess, false},
      {"success.page", "large", &kSuccess, false},
      {"generate204.conn", "wrong_name", &k204, false},
      {"generate204.conn", "unknown_ca", &k204, false},
      {"generate204.conn", "reset", &k204, false},
  };
  for (const auto& c : cases) {
    // Settings add up until a reset. Without it, generate204.page=large would still hold when the
    // generate204.conn cases run, and those would fail because of the page and not the connection.
    lab_->reset();
    lab_->set({{c.setting, c.value}});
    EXPECT_EQ(probe(*c.target), c.ok) << c.setting << "=" << c.value;
  }
}

TEST_F(ConnectivityProbeTest, AddressesThatAreNotHttpsFail) {
  // The dialer knows this host, so the refusal has to come from the scheme. The next address has a
  // good scheme but a host missing from the dialer's table, and the last has no host at all.
  EXPECT_FALSE(probe({"http://connectivity.quillon.test/generate_204", 204, ""}));
  EXPECT_FALSE(probe({"https://unknown.quillon.test/generate_204", 204, ""}));
  EXPECT_FALSE(probe({"https:///generate_204", 204, ""}));
}

TEST_F(ConnectivityProbeTest, OneWorkingPageIsEnough) {
  lab_->set({{"success.page", "no_marker"}});
  EXPECT_TRUE(probes({k204, kSuccess}));
  // This adds to the earlier setting, so now both pages are wrong. Before it, only the success
  // page was broken and the 204 page carried the result.
  lab_->set({{"generate204.page", "body"}});
  EXPECT_FALSE(probes({k204, kSuccess}));
}

TEST_F(ConnectivityProbeTest, CancellingEndsProbesThatHang) {
  // Both pages accept the connection and never answer; only the cancellation ends the wait.
  lab_->set({{"generate204.conn", "stall"}, {"success.conn", "stall"}});
  // Entered here and not through probes(), because the test needs the io_context to arm its timer.
  InNamespace client(lab_->clientNamespace());
  auto scope = core::CancelScope::make();
  bool ok = quillon::testing::runCoro<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    asio::steady_timer limit(io, std::chrono::milliseconds(500));
    // The handler holds its own reference to the scope and ignores the error code, so it also
    // runs, harmlessly, when the timer is destroyed at the end of the coroutine. Without the
    // cancellation nothing would end the two waits.
    limit.async_wait([scope](boost::system::error_code) { scope->cancel(); });
    std::vector<connectivityTarget> both{k204, kSuccess};
    bool result = co_await tunnel::vpnProbes(labDialer(), scope, both);
    co_return result;
  }, 1, std::chrono::seconds(8));
  EXPECT_FALSE(ok);
}
