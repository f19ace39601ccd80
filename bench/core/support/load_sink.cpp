/*
 * Forks a sink that serves one connection at a time, and times a plain TCP exchange of the kind it
 * expects: length, data, one byte back. The length travels in host byte order, as both ends share
 * the machine. CPU time is user plus system time, read from /proc for another process and from
 * getrusage for the calling one.
 */
#include "load_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillon::core::bench {
namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int listenOnLoopbackOrExit(unsigned short port, int backlog) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // _exit skips the exit handlers and the stdio buffers that a forked child has inherited from its
  // parent.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, backlog) != 0) ::_exit(1);
  return ls;
}

int connectToLoopback(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return s;
}

pid_t startSink(unsigned short port) {
  pid_t pid = ::fork();
  // Only the parent returns; the child stays in the accept loop until it is killed.
  if (pid != 0) return pid;
  int ls = listenOnLoopbackOrExit(port, 64);
  std::vector<char> buf(1 << 20);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::uint64_t want = 0, got = 0;
    // MSG_WAITALL waits for all 8 bytes even when they arrive in pieces; a connection that ends
    // sooner is closed without an answer.
    if (::recv(c, &want, 8, MSG_WAITALL) == 8) {
      while (got < want) {
        ssize_t n = ::read(c, buf.data(), std::min<std::uint64_t>(buf.size(), want - got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      char done = 1;
      (void)::write(c, &done, 1);
    }
    ::close(c);
  }
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name may itself hold spaces and parentheses, so the search is for the last ')'.
  // Adding 2 lands on the first field after it, and eleven hops over spaces then reach the 12th,
  // utime.
  std::size_t at = s.rfind(')') + 2;
  // utime and stime: the 12th and 13th fields after the command name.
  for (int field = 0; field < 11; ++field) at = s.find(' ', at) + 1;
  double utime = std::strtod(s.c_str() + at, nullptr);
  double stime = std::strtod(s.c_str() + s.find(' ', at) + 1, nullptr);
  // Both values are in clock ticks: at 100 ticks a second, 200 + 50 ticks make 2.5 seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double sendThroughPort(unsigned short port, std::size_t bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  int s = connectToLoopback(port);
  std::uint64_t length = bytes;
  if (::write(s, &length, 8) != 8) std::abort();
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    ssize_t n = ::write(s, chunk.data(), std::min(left, chunk.size()));
    if (n <= 0) std::abort();
    // A write may take less than it was offered, so only the accepted part is subtracted.
    left -= static_cast<std::size_t>(n);
  }
  char done;
  if (::read(s, &done, 1) != 1) std::fprintf(stderr, "reference: no answer from the sink\n");
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(s);
  return t;
}

}  // namespace quillon::core::bench
