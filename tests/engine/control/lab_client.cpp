// Runs control requests and latency measurements the way the engine does, inside the lab's
// client namespace, and prints one JSON line per step on standard output:
//   lab_client [--tunnel] STEP…   where STEP is a JSON object:
//   {"path", "method", "body"?, "token"?}   a control request
//   {"latency": {"host", "port"}}           a latency measurement
//   {"ageCache": seconds}                   moves the cached addresses' expiry that far back
//   {"run": [argv…]}                        runs another program, {"exit": its exit code}
// --tunnel stands for a machine that is not in its plain state (no direct attempt);
// --kill-switch installs the real kill switch for the whole run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "control/control_relay.h"
#include "killswitch/make_guard.h"
#include "latency/direct_latency.h"

namespace asio = boost::asio;
using quillon::control::Json;

namespace {

class LabHost final : public quillon::control::ControlHost {
 public:
  bool plain = true;
  bool guard = false;
  quillon::control::ControlAddressCache cache;
  quillon::AsyncMutex engine, session;
  quillon::AsyncMutex& engineLock() override { return engine; }
  bool plainStateLocked() override { return plain; }
  quillon::control::ControlAddressCache& addressCacheLocked() override { return cache; }
  quillon::AsyncMutex& wireGuardSessionLock() override { return session; }
  bool wireGuardSessionHeldLocked() override { return false; }
  bool wireGuardPlatformAbsent() override { return true; }
  bool guardSessionExists() override { return guard; }
};

int runProgram(const Json& argv) {
  std::vector<std::string> args = argv.get<std::vector<std::string>>();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

asio::awaitable<void> run(LabHost& host, std::vector<Json> steps) {
  for (const Json& step : steps) {
    Json line;
    if (step.contains("latency")) {
      Json r = co_await quillon::latency::directLatency(step["latency"]["host"].get<std::string>(),
                                                        step["latency"]["port"].get<std::int64_t>());
      line["result"] = r;
    } else if (step.contains("run")) {
      line["exit"] = runProgram(step["run"]);
    } else if (step.contains("ageCache")) {
      host.cache.controlDNSExpires -= std::chrono::seconds(step["ageCache"].get<int>());
    } else {
      auto r = co_await quillon::control::control(host, step.value("path", ""), step.value("method", ""),
                                                  step.value("body", ""), step.value("token", ""));
      if (r) line["result"] = *r;
      else line["error"] = r.error().text();
    }
    auto left = host.cache.controlDNSExpires - std::chrono::steady_clock::now();
    line["cacheSeconds"] = host.cache.controlIPs.empty()
                               ? -1
                               : std::chrono::duration_cast<std::chrono::seconds>(left).count();
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  LabHost host;
  std::unique_ptr<quillon::killswitch::Guard> guard;
  std::vector<Json> steps;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tunnel") {
      host.plain = false;
      continue;
    }
    if (arg == "--kill-switch") {
      guard = quillon::killswitch::makeGuard();
      if (auto on = guard->platformGuard(true); !on) {
        std::cerr << on.error().text() << std::endl;
        return 2;
      }
      host.guard = true;
      continue;
    }
    steps.push_back(Json::parse(arg));
  }
  asio::io_context io;
  asio::co_spawn(io, run(host, std::move(steps)), asio::detached);
  io.run();
  if (guard) (void)guard->platformGuard(false);
  return 0;
}
