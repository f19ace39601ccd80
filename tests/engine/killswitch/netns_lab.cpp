/*
 * Runs child programs over pipes with time limits, and builds on that a pair of linked network
 * namespaces. Each lab command becomes an `ip` argument list that runProgram hands to a Child. A
 * Child's reads share one buffer, so bytes that arrive after a newline wait for the next read. Its
 * pid is given up once killHard or wait has reaped it. The lab's constructor runs setUp, so
 * callers must check ready() before using the namespaces.
 */
#include "netns_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace quillon::killswitch::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pointers borrow the strings of `argv`, which must outlive the spawn call. The closing null
// is the end marker that exec expects.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps `pid` within `limit`; its exit code (128 + signal when killed), or -1.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  // The status is checked before the deadline, so a limit of 0 still polls exactly once. A child
  // killed by SIGKILL (9) gives 137.
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

std::atomic<unsigned> labCount{0};

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these ends out of children spawned later. An inherited write end would
  // hold this child's input open after closeInput. The copies that dup2 makes on 0 and 1 do not
  // carry the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  auto args = cArgs(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  // The parent gives up its copies of the child's ends next. While it held the write end of the
  // output, reading could never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  // A child that does not end with its input is killed.
  if (pid_ > 0 && reap(pid_, 500ms) < 0) killHard(5s);
  // Closed last, so that a child still writing as it ends is not stopped by a broken pipe.
  if (out_ >= 0) ::close(out_);
}

std::string Child::readLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() < 0) return {};
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[512];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    // An unfinished last line stays in `buffered_`, where readRest can still collect it.
    if (got <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string Child::readRest(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    // Short slices let the loop look at its deadline again even when the child stays silent.
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) break;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  return std::exchange(buffered_, {});
}

bool Child::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::killHard(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGKILL);
  const bool reaped = reap(pid_, limit) >= 0;
  // Once reaped, the number may be reused by the kernel, so it must not be signalled or waited for
  // again.
  if (reaped) pid_ = -1;
  return reaped;
}

int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const int code = reap(pid_, limit);
  if (code >= 0) pid_ = -1;
  return code;
}

int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               std::string* output) {
  Child child(argv);
  if (!child.started()) return -1;
  const auto end = Clock::now() + limit;
  std::string text;
  int code = -1;
  // Output is drained while waiting, because a child that fills the pipe would block and never
  // end. Only when no line comes within 50 ms is the exit status polled.
  while (Clock::now() < end) {
    std::string line = child.readLine(50ms);
    if (!line.empty()) {
      text += line + "\n";
      continue;
    }
    code = child.wait(0ms);
    if (code >= 0) break;
  }
  if (code >= 0) text += child.readRest(5s);  // what it wrote just before the end
  if (output) *output = text;
  if (code < 0) child.killHard(5s);
  return code;
}

bool NetnsLab::available() {
  return ::geteuid() == 0 && runProgram({"ip", "netns", "list"}, 10s) == 0;
}

NetnsLab::NetnsLab() {
  // Process 1234 names its first client namespace "qks1234n0c". The counter separates several labs
  // of one process.
  const std::string tag = std::to_string(::getpid()) + "n" + std::to_string(labCount++);
  client_ = "qks" + tag + "c";
  host_ = "qks" + tag + "h";
  ready_ = setUp();
}

NetnsLab::~NetnsLab() {
  // Deleting a namespace takes its devices (and the peers of its veth links) along.
  runProgram({"ip", "netns", "del", client_}, 10s);
  // Both deletions are tried even after a partial setUp, and their results are ignored.
  runProgram({"ip", "netns", "del", host_}, 10s);
}

std::vector<std::string> NetnsLab::inside(const std::string& ns, std::vector<std::string> argv) {
  // `ip` replaces itself with the program, so the Child's pid, and any signal sent to it, belong
  // to the program itself.
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int NetnsLab::runIn(const std::string& ns, std::vector<std::string> argv,
                    std::chrono::milliseconds limit, std::string* output) {
  return runProgram(inside(ns, std::move(argv)), limit, output);
}

bool NetnsLab::setUp() {
  // Device names are created straight inside the namespaces, so only they need to be unique
  // there; "Quillon" exists in the client namespace alone.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", client_},
      {"ip", "netns", "add", host_},
      {"ip", "link", "add", "phys0", "netns", client_, "type", "veth", "peer", "name", "phys0", "netns", host_},
      {"ip", "link", "add", "Quillon", "netns", client_, "type", "veth", "peer", "name", "tun0", "netns", host_},
  };
  // Order matters: the links name both namespaces, which must exist first.
  for (const auto& step : steps)
    if (runProgram(step, 10s) != 0) return false;
  struct Side {
    const std::string& ns;
    const char* v4;
    const char* v6;
    const char* tunnelDevice;
    const char* tunnelV4;
  };
  for (const Side& side : {Side{client_, kClientV4, kClientV6, "Quillon", kTunnelClientV4},
                           Side{host_, kHostV4, kHostV6, "tun0", kTunnelHostV4}}) {
    // With "nodad" the IPv6 address skips duplicate address detection and is usable at once.
    const std::vector<std::vector<std::string>> config = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", std::string(side.v4) + "/24", "dev", "phys0"},
        {"ip", "-6", "addr", "add", std::string(side.v6) + "/64", "dev", "phys0", "nodad"},
        {"ip", "link", "set", "phys0", "up"},
        {"ip", "addr", "add", std::string(side.tunnelV4) + "/24", "dev", side.tunnelDevice},
        {"ip", "link", "set", side.tunnelDevice, "up"},
    };
    for (const auto& step : config)
      if (runIn(side.ns, step) != 0) return false;
  }
  return true;
}

}  // namespace quillon::killswitch::testing
