#pragma once
// A peer server run as a child process for the length of a test; stopped (and reaped) when
// the object goes, also when the test fails.

#include <sys/types.h>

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
  // Waits until something listens on 127.0.0.1:port (TCP), at most `ms`.
  bool waitForPort(unsigned short port, int ms) const;

 private:
  pid_t pid_ = -1;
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

// A free TCP port on 127.0.0.1 (taken and let go; good enough for loopback tests).
unsigned short freePort();

}  // namespace quillon::core::test
