/*
 * Drives the network lab by running its script as a child process and capturing what it prints.
 * LabSession::lab() turns a non-zero exit into an exception. The constructor catches it and leaves
 * name_ empty, which is how ok() reports failure, so the other methods are meant for a session
 * that is ok(). The destructor and inClient() call runProgram() directly, and there a non-zero
 * exit code does not throw.
 */
#include "lab_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#ifndef QUILLON_LAB_SCRIPT
#error "QUILLON_LAB_SCRIPT must name tools/lab/lab.py"
#endif

namespace quillon::testing {

Ran runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int limitSeconds) {
  int out[2], err[2];
  // O_CLOEXEC closes the original pipe ends when the child calls exec. The copies that dup2()
  // makes on 1 and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec failed. _exit() skips the exit handlers and stream buffers inherited
    // from the test process.
    _exit(127);
  }
  // The parent must drop its write ends, or reading would never reach end of file.
  close(out[1]);
  close(err[1]);
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool outOpen = true, errOpen = true;
  // Both streams are drained together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll() ignores a descriptor of -1, so a stream that has ended does not keep waking the loop.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
      else (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, as after the SIGKILL above, reports -1.
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string LabSession::lab(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", QUILLON_LAB_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran ran = runProgram(argv, {}, 60);
  if (ran.exitCode != 0) throw std::runtime_error("lab.py failed: " + ran.err);
  return ran.out;
}

LabSession::LabSession() {
  try {
    info_ = nlohmann::json::parse(lab({"up", "--owner", std::to_string(getpid())}));
    name_ = info_.at("name").get<std::string>();
  } catch (const std::exception&) {
    name_.clear();
  }
}

LabSession::~LabSession() {
  // Bypasses lab(), because an exception leaving a destructor would end the test process.
  if (!name_.empty()) runProgram({"/usr/bin/python3", QUILLON_LAB_SCRIPT, "down", name_}, {}, 60);
}

void LabSession::set(const std::string& key, const std::string& value) { lab({"set", name_, key + "=" + value}); }

void LabSession::control(const nlohmann::json& request) { lab({"ctl", name_, request.dump()}); }

void LabSession::script(const nlohmann::json& rules) { control({{"op", "script"}, {"rules", rules}}); }

void LabSession::reset() { control({{"op", "reset"}}); }

std::vector<nlohmann::json> LabSession::log(const std::string& server, const std::string& kind) {
  auto events = nlohmann::json::parse(lab({"log", name_, server}));
  std::vector<nlohmann::json> out;
  // An empty kind keeps each event. Otherwise an event without a "kind" counts as "" and is
  // dropped.
  for (auto& e : events)
    if (kind.empty() || e.value("kind", "") == kind) out.push_back(e);
  return out;
}

void LabSession::clearLog() { lab({"log", name_, "--clear"}); }

Ran LabSession::inClient(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> full = {"ip", "netns", "exec", info_.at("client_ns").get<std::string>()};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProgram(full, env);
}

}  // namespace quillon::testing
