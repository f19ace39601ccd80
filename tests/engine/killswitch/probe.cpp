// Small network probes for the kill switch tests, run inside a test namespace:
//   tcp-connect ADDR PORT MARK MILLIS   exit 0 when the connection is made in time
//   tcp-serve ADDR PORT MARK            accepts and closes connections until killed
//   udp-send ADDR PORT SRCPORT          sends one datagram from SRCPORT
//   udp-recv ADDR PORT MILLIS           exit 0 when a datagram arrives in time
//   tun-watch NAME ADDR MILLIS          creates TUN device NAME, exit 0 when an IPv4 TCP packet
//                                       for ADDR comes out of it in time
// MARK 0 leaves the socket unmarked. Servers print "listening" once they are ready.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Holds either kind of socket address. length is the size of the one in use, which bind, connect
// and sendto need, not the size of storage.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Takes numeric addresses alone and resolves no names, so a probe sends no DNS traffic of its own.
// IPv4 is tried first; false means the text is neither family.
bool parse(const char* text, const char* port, Address& out) {
  const auto number = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  // Both pointers look at the same zeroed storage, and just the one whose family matches is filled
  // in. Fields not set, such as the IPv6 scope id, stay zero.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(number);
    out.length = sizeof *v4;
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(number);
    out.length = sizeof *v6;
    out.family = AF_INET6;
    return true;
  }
  return false;
}

// Opens a socket of the address's family and marks it before it is bound or connected, so even its
// first packet carries the mark. Returns -1 on failure, which callers turn into exit code 2.
int openSocket(const Address& address, int type, const char* markText) {
  const int fd = ::socket(address.family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a server bind its port again while connections of an earlier run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Base 0 accepts a mark in decimal or as hex with 0x.
  const auto mark = static_cast<std::uint32_t>(std::strtoul(markText, nullptr, 0));
  // Setting a mark needs privileges. A refusal fails the probe, since going on unmarked would test
  // a different rule than the one asked for.
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return -1;
  return fd;
}

// Exit code 2 means the probe could not be set up and 1 that the connection was not made, so a
// test can tell a blocked connection from a broken probe.
int tcpConnect(char** argv) {
  Address address;
  if (!parse(argv[0], argv[1], address)) return 2;
  const int fd = openSocket(address, SOCK_STREAM, argv[2]);
  if (fd < 0) return 2;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) == 0) return 0;
  // EINPROGRESS is the normal answer of a non-blocking connect. Any other error, such as no route,
  // is final at once.
  if (errno != EINPROGRESS) return 1;
  pollfd p{fd, POLLOUT, 0};
  // poll gives 0 when time runs out, which is what silently dropped packets look like.
  if (::poll(&p, 1, std::atoi(argv[3])) != 1) return 1;
  // The socket also turns writable when the connection fails, so the outcome has to be read from
  // SO_ERROR: 0 when connected, ECONNREFUSED when refused.
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0 ? 0 : 1;
}

int tcpServe(char** argv) {
  Address address;
  if (!parse(argv[0], argv[1], address)) return 2;
  const int fd = openSocket(address, SOCK_STREAM, argv[2]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, 64) != 0)
    return 2;
  // Printed after listen, so a client started on seeing it finds the port open. The flush is
  // needed because output to a pipe is buffered and this function does not return.
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    // The handshake is all a client checks, so the connection is closed straight away. A failed
    // accept is simply tried again.
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  }
}

// Exit code 0 says the kernel took the datagram, not that it arrived; udp-recv on the other side
// shows that.
int udpSend(char** argv) {
  Address to, from;
  if (!parse(argv[0], argv[1], to)) return 2;
  // The source is the wildcard address of the destination's family, as a socket can't mix the two.
  const char* any = to.family == AF_INET ? "0.0.0.0" : "::";
  if (!parse(any, argv[2], from)) return 2;
  const int fd = openSocket(to, SOCK_DGRAM, "0");
  // Binding before sending fixes the source port, which rules on local ports look at.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from.storage), from.length) != 0) return 2;
  const char payload[] = "probe";
  const ssize_t sent = ::sendto(fd, payload, sizeof payload, 0,
                                reinterpret_cast<sockaddr*>(&to.storage), to.length);
  return sent == static_cast<ssize_t>(sizeof payload) ? 0 : 1;
}

int udpRecv(char** argv) {
  Address address;
  if (!parse(argv[0], argv[1], address)) return 2;
  const int fd = openSocket(address, SOCK_DGRAM, "0");
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0)
    return 2;
  std::printf("listening\n");
  std::fflush(stdout);
  // Readiness is enough: the datagram is not read, and its sender and content are not checked.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, std::atoi(argv[2])) == 1 ? 0 : 1;
}

// Shows which packets the kernel routes into a TUN device. The device is not persistent, so it
// goes away when the probe exits and its descriptor closes.
int tunWatch(char** argv) {
  in_addr wanted{};
  if (inet_pton(AF_INET, argv[1], &wanted) != 1) return 2;
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  ifreq request{};
  // Without IFF_NO_PI each packet would start with 4 extra bytes, and the header offsets used
  // below would be wrong.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies at most 15 characters into the zeroed request, so the name stays terminated.
  std::strncpy(request.ifr_name, argv[0], IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) return 2;
  // The device exists from here on, so the caller can give it an address and routes.
  std::printf("listening\n");
  std::fflush(stdout);
  const int limit = std::atoi(argv[2]);
  // Time is counted in steps of 50 ms: a limit of 120 allows three polls.
  for (int waited = 0; waited < limit; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    unsigned char packet[2048];
    const ssize_t got = ::read(fd, packet, sizeof packet);
    // Skips whatever else the kernel sends into the device, such as IPv6 packets. 20 bytes is the
    // smallest IPv4 header; the version is the upper half of byte 0, and byte 9 is the protocol, 6
    // for TCP.
    if (got < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) continue;
    // The destination address is at offset 16, in network order like the result of inet_pton.
    if (std::memcmp(packet + 16, &wanted, 4) == 0) return 0;
  }
  return 1;
}

}  // namespace

// argc counts the program and the command too, so four arguments make 6. The handlers get argv +
// 2, where their first argument is argv[0]. An unknown command or a wrong count ends with 2, like
// a failed setup.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tcp-connect" && argc == 6) return tcpConnect(argv + 2);
  if (command == "tcp-serve" && argc == 5) return tcpServe(argv + 2);
  if (command == "udp-send" && argc == 5) return udpSend(argv + 2);
  if (command == "udp-recv" && argc == 5) return udpRecv(argv + 2);
  if (command == "tun-watch" && argc == 5) return tunWatch(argv + 2);
  std::fprintf(stderr, "usage: probe tcp-connect|tcp-serve|udp-send|udp-recv|tun-watch ...\n");
  return 2;
}
