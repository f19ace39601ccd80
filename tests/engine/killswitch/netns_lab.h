#pragma once
// A two-namespace lab of the test's own: a "client" namespace, where the kill switch runs,
// and a "host" namespace standing for the rest of the network. Two veth links join them: the
// plain one plays the physical network (198.51.100.0/24, 2001:db8:51::/64), the one named
// "Quillon" on the client side stands in for the tunnel device (203.0.113.0/24). Names carry
// the pid, so parallel tests do not collide; the destructor removes everything.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillon::killswitch::testing {

// A child program with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // One line of output without its newline; empty on time-out or end of output.
  std::string readLine(std::chrono::milliseconds limit);
  // Everything it still writes until it closes its output (or `limit` passes).
  std::string readRest(std::chrono::milliseconds limit);
  bool writeLine(const std::string& line);
  // Ends the child's input.
  void closeInput();
  // Kills the child with SIGKILL and reaps it; false when it did not end in time.
  bool killHard(std::chrono::milliseconds limit);
  // Waits for the child to end on its own; its exit code, or -1 on time-out.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Runs a program to its end; its exit code, or -1 when it had to be killed after `limit`.
int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               std::string* output = nullptr);

class NetnsLab {
 public:
  // Whether this process may build namespaces (root and the `ip` tool).
  static bool available();

  NetnsLab();
  ~NetnsLab();
  bool ready() const { return ready_; }

  const std::string& client() const { return client_; }
  const std::string& host() const { return host_; }

  // argv run inside a namespace through `ip netns exec`.
  static std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv);
  int runIn(const std::string& ns, std::vector<std::string> argv,
            std::chrono::milliseconds limit = std::chrono::seconds(10), std::string* output = nullptr);

  static constexpr const char* kClientV4 = "198.51.100.1";
  static constexpr const char* kHostV4 = "198.51.100.2";
  static constexpr const char* kClientV6 = "2001:db8:51::1";
  static constexpr const char* kHostV6 = "2001:db8:51::2";
  static constexpr const char* kTunnelClientV4 = "203.0.113.1";
  static constexpr const char* kTunnelHostV4 = "203.0.113.2";

 private:
  bool setUp();

  std::string client_;
  std::string host_;
  bool ready_ = false;
};

}  // namespace quillon::killswitch::testing
