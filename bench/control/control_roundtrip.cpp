// Control request round trips per second to the lab's fake service, through the engine's
// control relay (pinned route and direct attempt) and through curl doing the same exchanges
// (one new TLS connection per request, no session reuse), in alternating rounds so all see
// the same machine load. Needs root; builds a lab of its own and tears it down.
// Usage: bench_control_roundtrip [exchanges per round] [rounds]

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/control_relay.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The parent process brings up the lab, builds three command lines that run inside its client
// namespace, and times each as a child process. Both relay command lines start this same
// executable again in its "--inner" mode, where a coroutine sends the requests one after another
// and the exit status tells whether they all got a 200. Times add up per side over the rounds, and
// the lab is taken down before the rates are printed.
constexpr char kUrl[] = "https://api.quillon.test/api/client/v1/updates";

// Fixed answers for the relay: no WireGuard session, no guard session. The locks and address cache
// belong to the object, and inner() makes one per process, so cached addresses can serve later
// requests of a round but never the next round.
class BenchHost final : public quillon::control::ControlHost {
 public:
  bool plain = true;
  quillon::control::ControlAddressCache cache;
  quillon::AsyncMutex engine, session;
  quillon::AsyncMutex& engineLock() override { return engine; }
  bool plainStateLocked() override { return plain; }
  quillon::control::ControlAddressCache& addressCacheLocked() override { return cache; }
  quillon::AsyncMutex& wireGuardSessionLock() override { return session; }
  bool wireGuardSessionHeldLocked() override { return false; }
  bool wireGuardPlatformAbsent() override { return true; }
  bool guardSessionExists() override { return false; }
};

int run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> raw;
    for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    // Reached only when execvp fails; _exit keeps the child from flushing stdio buffers copied
    // from the parent, and 127 marks the side as failed.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Inside the client namespace: `count` sequential requests through the relay.
int inner(int count, bool pinned) {
  BenchHost host;
  // This flag alone separates the two relay sides: "pinned" makes plainStateLocked() answer false,
  // any other word true.
  host.plain = !pinned;
  asio::io_context io;
  int failures = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          auto r = co_await quillon::control::control(host, "/updates", "GET", "", "");
          if (!r || (*r)["status"] != 200) ++failures;
        }
      },
      asio::detached);
  // Blocks until the coroutine ends, which keeps host and failures alive for its by-reference
  // captures.
  io.run();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede the root check and lab set-up, or each timed child would try to build a lab.
  if (argc >= 4 && std::string(argv[1]) == "--inner") return inner(std::atoi(argv[2]), std::string(argv[3]) == "pinned");
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for the network lab\n");
    return 1;
  }
  // With exceptions off, empty or malformed output yields a discarded value, which the next check
  // catches.
  auto lab = nlohmann::json::parse(
      capture("/usr/bin/python3 " QUILLON_LAB_SCRIPT " up --owner " + std::to_string(getpid())), nullptr, false);
  if (lab.is_discarded() || !lab.contains("client_ns")) {
    std::fprintf(stderr, "the lab did not come up\n");
    return 1;
  }
  const std::string ns = lab["client_ns"];
  std::vector<std::string> curl = {"ip", "netns", "exec", ns, "curl", "-sS", "--no-sessionid", "-H", "Connection: close"};
  // curl pairs each -o with one URL, so the pair repeats; a single curl process makes the whole
  // round's requests, like the relay child.
  for (int i = 0; i < perRound; ++i) {
    curl.push_back("-o");
    curl.push_back("/dev/null");
    curl.push_back(kUrl);
  }
  struct Side {
    const char* name;
    std::vector<std::string> argv;
    double seconds = 0;
    bool failed = false;
  };
  std::vector<Side> sides = {
      {"relay, pinned route", {"ip", "netns", "exec", ns, "/proc/self/exe", "--inner", std::to_string(perRound), "pinned"}},
      {"relay, direct attempt", {"ip", "netns", "exec", ns, "/proc/self/exe", "--inner", std::to_string(perRound), "direct"}},
      {"curl", curl},
  };
  const std::string self = std::string(argv[0]).find('/') == std::string::npos ? "/proc/self/exe" : std::string(argv[0]);
  // The path must be resolved here: once ip is running, /proc/self/exe would name ip. Index 4 is
  // the program after "ip netns exec <ns>"; curl's entry doesn't match and stays.
  for (auto& s : sides)
    if (s.argv[4] == "/proc/self/exe") s.argv[4] = realpath(self.c_str(), nullptr);
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : sides) {
      auto start = Clock::now();
      if (run(s.argv) != 0) s.failed = true;
      // Includes process start-up and namespace entry, for all sides alike.
      s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  run({"/usr/bin/python3", QUILLON_LAB_SCRIPT, "down", lab["name"].get<std::string>()});
  // Relies on curl being last in sides. With 200 exchanges, 3 rounds and 2 s in total, curl's rate
  // is 300; a relay side taking 1.5 s gets 400, printed as 1.33 x curl.
  const double curlRate = perRound * rounds / sides.back().seconds;
  for (const auto& s : sides) {
    double rate = perRound * rounds / s.seconds;
    std::printf("%-24s %8.1f requests/s  (%.2f x curl)%s\n", s.name, rate, rate / curlRate,
                s.failed ? "  FAILED RUNS" : "");
  }
  return 0;
}
