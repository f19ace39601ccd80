/*
 * Converts destinations between their text form and the struct, in both directions. Parsing strips
 * the network prefix, splits host from port, then applies the same host and port checks to both
 * the bracketed and the plain form. Brackets exist only in the text: parsing drops them and text()
 * puts them back.
 */
#include "core/destination.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace quillon::core {

std::string_view networkName(Network n) { return n == Network::tcp ? "tcp" : "udp"; }

bool Destination::hostIsIp() const {
  // With an error code passed in, a host that is a name gives false instead of an exception.
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

std::string Destination::text() const {
  std::string out(networkName(network));
  out += ':';
  // A parsed host holds a colon only if it is an IPv6 literal, so this is enough to decide on
  // brackets.
  bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<Destination> parseDestination(std::string_view text) {
  Destination d;
  if (text.starts_with("tcp:")) {
    d.network = Network::tcp;
  } else if (text.starts_with("udp:")) {
    d.network = Network::udp;
  } else {
    return Error("destination must start with \"tcp:\" or \"udp:\"");
  }
  text.remove_prefix(4);
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // For "[::1]:443" the bracket closes at index 4 and a colon must follow at 5, which leaves
    // "::1" and "443".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error("destination has a malformed IPv6 address");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || !addr.is_v6()) return Error("destination has a malformed IPv6 address");
  } else {
    // Splitting at the last colon turns "::1:443" into host "::1", which the colon check below
    // then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("destination has no port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Error("destination IPv6 address needs brackets");
  }
  if (host.empty()) return Error("destination has no host");
  if (host.size() > 255) return Error("destination host is too long");
  // A colon can get this far only from the bracketed branch. A scoped address such as
  // "fe80::1%eth0" parses as IPv6 but fails here on the percent sign.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == ':';
    if (!ok) return Error("destination host has invalid characters");
  }
  // The whole text must be digits: "443x" stops early, and "70000" fits the integer but fails the
  // range test.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return Error("destination port must be 1-65535");
  d.host = std::string(host);
  d.port = static_cast<std::uint16_t>(value);
  return d;
}

}  // namespace quillon::core
