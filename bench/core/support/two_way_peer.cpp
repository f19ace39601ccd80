/*
 * A forking accept loop, and a peer built on it that obeys a 9-byte order. The first fork gives
 * the caller a pid for the server, and one more for each connection runs the handler apart from
 * the loop.
 */
#include "two_way_peer.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "load_sink.h"

namespace quillon::core::bench {

pid_t startForkingServer(unsigned short port, void (*serve)(int connection)) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The children are reaped by the kernel.
  ::signal(SIGCHLD, SIG_IGN);
  int ls = listenOnLoopbackOrExit(port, 64);
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    // The parent must close its copy, or the connection would stay open after the child exits. A
    // failed fork (-1) comes this way too, and the connection is dropped.
    if (::fork() != 0) {
      ::close(c);
      continue;
    }
    ::close(ls);
    serve(c);
    ::_exit(0);
  }
}

namespace {

void moveBothWays(int c) {
  char order[9];
  for (std::size_t got = 0; got < sizeof order;) {
    ssize_t n = ::read(c, order + got, sizeof order - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t length = 0;
  // Byte 0 is the direction and bytes 1 to 8 the length in host byte order; memcpy because order +
  // 1 need not be aligned for an integer.
  std::memcpy(&length, order + 1, 8);
  std::vector<char> buf(1 << 20, 'd');
  for (std::uint64_t done = 0; done < length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    ssize_t n = order[0] == 'd' ? ::write(c, buf.data(), want) : ::read(c, buf.data(), want);
    if (n <= 0) return;
    done += static_cast<std::uint64_t>(n);
  }
  if (order[0] == 'u') (void)::write(c, "!", 1);
  while (::read(c, buf.data(), buf.size()) > 0) {
  }
}

}  // namespace

pid_t startTwoWayPeer(unsigned short port) { return startForkingServer(port, moveBothWays); }

}  // namespace quillon::core::bench
