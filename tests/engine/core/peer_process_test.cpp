// Peers started on free ports: a port taken between the pick and the peer's bind starts the peer
// again on fresh ports, a listener of another process never counts as the peer's, and a peer
// that fails for another reason is not started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"

namespace quillon::core::test {
namespace {

// A listener of this process, standing in for another program that took the port (0: any).
class Squatter {
 public:
  explicit Squatter(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Squatter() { ::close(fd_); }
  bool listening() const { return listening_; }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  bool listening_ = false;
  unsigned short port_ = 0;
};

// Python listens on each port given, as a peer server would, and says why when it cannot.
PeerCommand listener(const TempDir& dir, const std::vector<unsigned short>& ports) {
  std::vector<std::string> args = {"-c",
                                   "import socket,sys,time\n"
                                   "held=[]\n"
                                   "for p in sys.argv[1:]:\n"
                                   " s=socket.socket(); s.bind(('127.0.0.1',int(p))); s.listen(); held.append(s)\n"
                                   "time.sleep(600)\n"};
  for (auto p : ports) args.push_back(std::to_string(p));
  return {"/usr/bin/python3", args, dir.path() + "/listener.log"};
}

TEST(PeerOnFreePorts, APortTakenBeforeThePeerBindsItStartsThePeerAgainOnFreshPorts) {
  TempDir dir;
  std::vector<std::vector<unsigned short>> calls;
  std::unique_ptr<Squatter> squatter;
  auto peer = startOnFreePorts(3, [&](const std::vector<unsigned short>& ports) {
    calls.push_back(ports);
    if (calls.size() == 1) squatter = std::make_unique<Squatter>(ports[1]);
    return listener(dir, ports);
  });
  ASSERT_TRUE(peer);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls.back()[1], calls.front()[1]);
  for (auto port : calls.back()) EXPECT_TRUE(peer->waitForPort(port, 1000)) << port;
}

TEST(PeerOnFreePorts, AListenerOfAnotherProcessIsNotThePeers) {
  TempDir dir;
  const RefusingPort other;
  auto peer = startOnFreePorts(1, [&](const std::vector<unsigned short>& ports) { return listener(dir, ports); });
  ASSERT_TRUE(peer);
  Squatter squatter(0);
  ASSERT_TRUE(squatter.listening());
  EXPECT_FALSE(peer->waitForPort(squatter.port(), 300)) << "a connection to the port succeeds, but not to the peer";
  EXPECT_FALSE(peer->waitForPort(other.port(), 300));
}

TEST(PeerOnFreePorts, APeerThatFailsOtherwiseIsNotStartedAgain) {
  TempDir dir;
  int calls = 0;
  auto peer = startOnFreePorts(2, [&](const std::vector<unsigned short>&) {
    ++calls;
    return PeerCommand{"/usr/bin/python3", {"-c", "import sys; sys.exit('bad configuration')"}, dir.path() + "/bad.log"};
  });
  EXPECT_FALSE(peer);
  EXPECT_EQ(calls, 1);
}

TEST(PeerOnFreePorts, ARefusingPortRefusesConnectionsAndCannotBeTaken) {
  const RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(nobody.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int error = errno;
  EXPECT_NE(connected, 0);
  EXPECT_EQ(error, ECONNREFUSED);
  ::close(fd);
  Squatter squatter(nobody.port());
  EXPECT_FALSE(squatter.listening());
}

}  // namespace
}  // namespace quillon::core::test
