#pragma once
// Small pieces the core's peer and lab tests share: reading a peer's log, waiting for a
// condition, and running a lab command line as a peer process (the lab gives "ip netns exec ..."
// lines, the peer process takes the program and its arguments apart).

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillon::core::test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool waitFor(const std::function<bool()>& ready, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The arguments of a lab command line without its program ("/usr/sbin/ip").
inline std::vector<std::string> tail(std::vector<std::string> argv) {
  argv.erase(argv.begin());
  return argv;
}

}  // namespace quillon::core::test
