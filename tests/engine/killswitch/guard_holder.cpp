// Holds the engine's real kill switch in the network namespace it runs in, driven line by line
// on standard input: "enable", "disable", "after-start", "spawn-child" (starts a long-lived
// child that inherits whatever the process does not close on exec). Answers "ok", "error TEXT"
// or, for spawn-child, "child PID". Exits at the end of its input.

#include <spawn.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "killswitch/make_guard.h"

extern char** environ;

namespace {

std::string answer(const quillon::Status& status) {
  return status ? "ok" : "error " + status.error().text();
}

}  // namespace

int main() {
  auto guard = quillon::killswitch::makeGuard();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "enable") {
      std::cout << answer(guard->platformGuard(true)) << std::endl;
    } else if (line == "disable") {
      std::cout << answer(guard->platformGuard(false)) << std::endl;
    } else if (line == "after-start") {
      std::cout << answer(guard->platformAfterStart()) << std::endl;
    } else if (line == "spawn-child") {
      pid_t child = 0;
      char sleepPath[] = "/bin/sleep";
      char seconds[] = "60";
      char* argv[] = {sleepPath, seconds, nullptr};
      if (posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ) != 0)
        std::cout << "error spawn" << std::endl;
      else
        std::cout << "child " << child << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
