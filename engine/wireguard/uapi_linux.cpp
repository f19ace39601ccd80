/*
 * Talks to wireguard-go over its Unix socket in lines of key=value text. uapiSetBody writes a
 * configuration and parseUapiGet reads counters back, both working on plain strings, while
 * uapiExchange carries one request and its answer over a connection of its own. uapiSet and
 * uapiGet join these parts, so a caller needs nothing kept open between calls. The protocol
 * depends on order: a public_key line opens a peer, and the lines after it belong to that peer.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "wireguard/uapi.h"
#include "wireguard/unique_fd.h"

namespace quillon::wireguard {
namespace {

std::string hex(const WireGuardKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    // Two digits per byte, leading zero included: 0x0f becomes "0f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string prefixText(const WireGuardPrefix& p) { return p.address + "/" + std::to_string(p.length); }

}  // namespace

std::string uapiSocketPath(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

std::string uapiSetBody(const WireGuardSettings& settings, const std::vector<std::string>& endpoints, std::uint32_t mark) {
  std::ostringstream out;
  out << "set=1\n";
  out << "private_key=" << hex(settings.PrivateKey) << "\n";
  if (settings.ListenPort) out << "listen_port=" << *settings.ListenPort << "\n";
  // Has to be the mark the routing rules exempt; with another value the device's own packets would
  // be routed back into the tunnel.
  out << "fwmark=" << mark << "\n";
  // Makes the body the complete set of peers: one the device knew before and that is not listed
  // here is dropped.
  out << "replace_peers=true\n";
  for (std::size_t i = 0; i < settings.Peers.size(); ++i) {
    const wgPeer& peer = settings.Peers[i];
    out << "public_key=" << hex(peer.PublicKey) << "\n";
    if (peer.PresharedKey) out << "preshared_key=" << hex(*peer.PresharedKey) << "\n";
    // endpoints runs parallel to settings.Peers; if it is shorter, at() throws std::out_of_range.
    out << "endpoint=" << endpoints.at(i) << "\n";
    out << "persistent_keepalive_interval=" << peer.Keepalive << "\n";
    out << "replace_allowed_ips=true\n";
    for (const auto& prefix : peer.Allowed) out << "allowed_ip=" << prefixText(prefix) << "\n";
  }
  out << "\n";
  return out.str();
}

Result<std::vector<PeerCounters>> parseUapiGet(const std::string& answer) {
  std::vector<PeerCounters> peers;
  std::istringstream in(answer);
  std::string line;
  // An answer without an errno line is rejected, even if its peers were readable.
  bool sawErrno = false;
  while (std::getline(in, line)) {
    if (line.empty()) break;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) return Error("WireGuard statistics unavailable");
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "errno") {
      sawErrno = true;
      if (value != "0") return Error("WireGuard statistics unavailable");
    } else if (key == "public_key") {
      // Starts a new record that the following counters fill: public_key, rx_bytes=10, public_key,
      // rx_bytes=20 gives two peers with 10 and 20. Counters ahead of the first peer and unknown
      // keys are skipped.
      peers.emplace_back();
    } else if (!peers.empty() && key == "rx_bytes") {
      peers.back().rxBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (!peers.empty() && key == "tx_bytes") {
      peers.back().txBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (!peers.empty() && key == "last_handshake_time_sec") {
      peers.back().lastHandshake = std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  if (!sawErrno) return Error("WireGuard statistics unavailable");
  return peers;
}

Result<std::string> uapiExchange(const std::string& socketPath, const std::string& request) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("adapter unavailable");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes, so a length equal
  // to the array size is already too long.
  if (socketPath.size() >= sizeof addr.sun_path) return Error("adapter unavailable");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error("adapter unavailable");
  // A device that does not answer must not hold the caller for long.
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request. MSG_NOSIGNAL turns a closed connection into an error
    // return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Error("WireGuard device exchange failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // A stream has no message boundaries, so the blank line marks the end. The search covers the
  // whole text because its two line feeds may arrive in separate reads.
  while (answer.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Covers a closed connection and a timeout alike. The five seconds apply to each call, not to
    // the exchange as a whole.
    if (n <= 0) return Error("WireGuard device exchange failed");
    answer.append(buf, static_cast<std::size_t>(n));
    // Stops at 4 MiB, so an answer that never ends cannot use up memory.
    if (answer.size() > 4194304) return Error("WireGuard device exchange failed");
  }
  return answer;
}

Status uapiSet(const std::string& socketPath, const std::string& body) {
  auto answer = uapiExchange(socketPath, body);
  if (!answer) return answer.error();
  // Position 0 makes rfind a test of the beginning only, and the line feed in the pattern keeps a
  // longer number from matching.
  if (answer->rfind("errno=0\n", 0) != 0) return Error("WireGuard device refused its configuration");
  return okStatus();
}

Result<std::vector<PeerCounters>> uapiGet(const std::string& socketPath) {
  auto answer = uapiExchange(socketPath, "get=1\n\n");
  if (!answer) return answer.error();
  return parseUapiGet(*answer);
}

}  // namespace quillon::wireguard
