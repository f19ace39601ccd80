#pragma once
// A peer server run as a child process for the length of a test; stopped (and reaped) when
// the object goes, also when the test fails.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillon::core::test {

class PeerProcess {
 public:
  // Starts `program` with `args`; its output goes to `logPath`.
  PeerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& logPath);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const;
  pid_t pid() const { return pid_; }
  // Waits until this process itself listens on TCP `port` (in its own network namespace), at
  // most `ms`. A connection that succeeds is not enough: another process may hold the port.
  bool waitForPort(unsigned short port, int ms) const;

 private:
  bool listensOn(unsigned short port) const;

  pid_t pid_ = -1;
  mutable bool reaped_ = false;
};

// A peer's command line and log, as a test builds them for the ports it is to listen on.
struct PeerCommand {
  std::string program;
  std::vector<std::string> args;
  std::string logPath;
};

// Starts the peer that `commandFor` describes on `count` free loopback ports and waits until it
// listens on each of them (within `ms` in all). A port found free may be taken by another process
// before the peer binds it (tests run side by side); the peer then reports "address already in
// use" and is started again on fresh ports, a few times. `commandFor` is called once per attempt (it may
// write the peer's configuration); the ports of its last call are those the peer listens on.
// Null when the peer does not start; its log tells why.
std::unique_ptr<PeerProcess> startOnFreePorts(
    std::size_t count, const std::function<PeerCommand(const std::vector<unsigned short>&)>& commandFor,
    int ms = 30000);

// A loopback port that refuses connections: bound, so that no other process can take it, and
// never listening. For tests that need a server that is not there.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Runs a command line through /bin/sh, returns its exit status.
int runCommand(const std::string& command);
// A fresh directory under /tmp, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `count` distinct TCP ports that were free on 127.0.0.1 a moment ago. Another process may take
// one before it is used: hand them to a peer through startOnFreePorts, which starts it again.
std::vector<unsigned short> freePorts(std::size_t count);
unsigned short freePort();

}  // namespace quillon::core::test
