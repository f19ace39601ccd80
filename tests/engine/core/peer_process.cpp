/*
 * Runs peer servers as child processes and gives tests the loopback ports and directories they
 * need. A start picks free ports, has the caller build a command line for them, forks the peer and
 * polls /proc until that very process listens on each port. When the log of a failed start tells
 * of a taken port, it begins again with new ones. A pid may be signalled only until it is reaped,
 * which reaped_ keeps track of.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace quillon::core::test {

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t parent = ::getpid();
  // The parent goes on without knowing whether the program started. A failed fork leaves pid_ at
  // -1, a failed exec ends the child with 127; running() is false after either.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes never runs the destructor: its peer goes with it instead of holding
    // its ports (and a machine's cores) for the runs that follow.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the parent died between the fork and prctl, the death signal would never come; a changed
    // parent pid shows it.
    if (::getppid() != parent) ::_exit(127);
    // Truncated at each start, so that a retry with the same path does not read the last attempt's
    // error.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

PeerProcess::~PeerProcess() {
  // Once reaped, the pid may already belong to another process.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // Up to 200 looks 10 ms apart give the peer about 2 seconds to shut down; then it is killed, and
  // the blocking wait leaves no zombie.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool PeerProcess::running() const {
  if (pid_ <= 0 || reaped_) return false;
  // 0 means the child is still alive. The pid means this call has just reaped it, -1 that there is
  // nothing to wait for; after either, the pid must not be used again.
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

namespace {

// The inodes of the TCP sockets listening on `port` in the network namespace of `pid`.
std::set<std::string> listeningInodes(pid_t pid, unsigned short port) {
  std::set<std::string> inodes;
  // A listener on an IPv6 socket is listed in tcp6 alone, even if it takes IPv4 as well.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port is the hex number after the colon: 0100007F:1F90 gives 8080.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool PeerProcess::listensOn(unsigned short port) const {
  // The table lists listeners of the whole namespace, so the inode must also be among the
  // descriptors of pid_ itself. A socket held just by a child of the peer does not count.
  const auto inodes = listeningInodes(pid_, port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // A link reads socket:[12345], with 8 characters before the inode and 1 after: 14 - 9 = 5 are
    // kept. ec is set if the descriptor was closed since the listing.
    if (!ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

bool PeerProcess::waitForPort(unsigned short port, int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // A peer that has exited will not listen any more, so the wait need not run out.
    if (!running()) return false;
    if (listensOn(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

std::string logOf(const std::string& logPath) {
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool saysAddressInUse(std::string log) {
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
  return log.find("address already in use") != std::string::npos;
}

}  // namespace

std::unique_ptr<PeerProcess> startOnFreePorts(
    std::size_t count, const std::function<PeerCommand(const std::vector<unsigned short>&)>& commandFor, int ms) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto ports = freePorts(count);
    const auto command = commandFor(ports);
    auto peer = std::make_unique<PeerProcess>(command.program, command.args, command.logPath);
    const bool forked = peer->pid() > 0;
    // One deadline for all ports: if the first takes 10 of 30 seconds, 20 are left for the rest.
    // Once it has passed, waitForPort gets 0 and fails without a look.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool listening = true;
    for (auto port : ports) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!peer->waitForPort(port, std::max<int>(0, static_cast<int>(left.count())))) {
        listening = false;
        break;
      }
    }
    if (listening) return peer;
    // A peer that found a port taken may still be on its way out; it is stopped before its
    // log is read, so that the log is complete.
    peer.reset();
    const std::string log = logOf(command.logPath);
    if (saysAddressInUse(log)) continue;
    // The test's directory goes with the test: what the peer said is kept in the test's output.
    std::cerr << command.program << (forked ? " did not listen on its ports" : " could not be started (fork failed)")
              << "; its log:\n" << log << std::endl;
    return nullptr;
  }
  std::cerr << "a peer's ports were taken " << kAttempts << " times in a row" << std::endl;
  return nullptr;
}

// Port 0 lets the kernel choose. port_ stays 0 if a step fails, and the open fd_ is what holds the
// port.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

int runCommand(const std::string& command) { return std::system(command.c_str()); }

TempDir::TempDir() {
  // mkdtemp writes the name into tmpl, which must be a writable array. If it fails, the path is
  // the shared /tmp, which the destructor must not delete.
  char tmpl[] = "/tmp/quillon-core-test-XXXXXX";
  path_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned short> freePorts(std::size_t count) {
  // All held at once, so that the ports differ from each other.
  std::vector<int> held;
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    held.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  // From here on another process can take the ports. None was listened on, so no old connection
  // lingers to hinder the peer's bind.
  for (int fd : held) ::close(fd);
  return ports;
}

unsigned short freePort() { return freePorts(1).front(); }

}  // namespace quillon::core::test
