/*
 * Turns configuration text into WireGuardSettings in one pass, refusing the whole text at the
 * first line that breaks a rule. readWireGuard cuts out lines, tracks the current section and
 * hands each key and value to interfaceKey or peerKey, which use the small value parsers and write
 * straight into the result. Rules that need the whole text, such as required keys and distinct
 * peers, are checked after the last line. parseWireGuard runs the same pass and keeps only the
 * verdict.
 */
#include "wireguard/wireguard_config.h"

#include <arpa/inet.h>

#include <set>

namespace quillon::wireguard {
namespace {

// Carriage return is included so that lines ending in CRLF read the same; the line feed is absent
// because readWireGuard has already split on it.
constexpr std::string_view kSpace = " \t\r\v\f";

std::string_view trim(std::string_view s) {
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Digits only: no sign, no space, no leading zero but a lone "0".
std::optional<unsigned long> decimal(std::string_view text, unsigned long max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The text is copied because inet_pton needs a terminated string. The spelling is kept as written,
// and a host name fails both families.
std::optional<WireGuardAddress> addressLiteral(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return WireGuardAddress{s, false};
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return WireGuardAddress{s, true};
  return std::nullopt;
}

// An empty item goes to the item parser like any other. Both parsers used here refuse it, so
// "a,,b" or a trailing comma fails the whole list.
template <class T, class F>
std::optional<std::vector<T>> commaList(std::string_view text, F item) {
  std::vector<T> out;
  while (true) {
    std::size_t comma = text.find(',');
    auto part = item(trim(text.substr(0, comma)));
    if (!part) return std::nullopt;
    out.push_back(std::move(*part));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<WireGuardPrefix> cidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = addressLiteral(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto length = decimal(text.substr(slash + 1), address->v6 ? 128 : 32);
  if (!length) return std::nullopt;
  return WireGuardPrefix{address->address, static_cast<unsigned>(*length), address->v6};
}

bool badHostCharacter(char c) { return c == '/' || c == '\\' || c == '\0' || c == ' ' || c == '\t'; }

// host:port, an IPv6 literal in brackets.
bool endpoint(std::string_view text, wgPeer& peer) {
  // The last colon separates the port, so "[::1]:51820" splits into "[::1]" and "51820". Without
  // brackets, "::1:51820" leaves "::1" as host and is refused below for its colons.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  auto port = decimal(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    auto literal = addressLiteral(host);
    if (!literal || !literal->v6) return false;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (host.empty()) return false;
  for (char c : host)
    if (badHostCharacter(c)) return false;
  // The peer is written only once host and port have both passed. A name is stored unresolved.
  peer.EndpointHost = std::string(host);
  peer.EndpointPort = static_cast<std::uint16_t>(*port);
  return true;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a character that isBase64Character has accepted; anything else would fall through to 63.
unsigned base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

enum class Section { none, interface, peer };

// Returns false for an unknown key as well as for a bad value, so the caller refuses the text
// instead of skipping the line. Key names are case-sensitive.
bool interfaceKey(std::string_view key, std::string_view value, WireGuardSettings& out) {
  if (key == "PrivateKey") {
    auto k = wgKey(value);
    if (!k) return false;
    out.PrivateKey = *k;
  } else if (key == "Address") {
    auto list = wgCIDRs(value);
    if (!list) return false;
    out.Addresses = std::move(*list);
  } else if (key == "DNS") {
    auto list = commaList<WireGuardAddress>(value, addressLiteral);
    if (!list) return false;
    out.DNS = std::move(*list);
  } else if (key == "MTU") {
    auto mtu = decimal(value, 9000);
    // Both bounds are inclusive: 576 and 9000 pass, 575 and 9001 do not.
    if (!mtu || *mtu < 576) return false;
    out.MTU = static_cast<unsigned>(*mtu);
  } else if (key == "ListenPort") {
    auto port = decimal(value, 65535);
    if (!port) return false;
    out.ListenPort = static_cast<std::uint16_t>(*port);
  } else {
    return false;
  }
  return true;
}

bool peerKey(std::string_view key, std::string_view value, wgPeer& peer) {
  if (key == "PublicKey") {
    auto k = wgKey(value);
    if (!k) return false;
    peer.PublicKey = *k;
  } else if (key == "PresharedKey") {
    auto k = wgKey(value);
    if (!k) return false;
    peer.PresharedKey = *k;
  } else if (key == "AllowedIPs") {
    auto list = wgCIDRs(value);
    if (!list) return false;
    peer.Allowed = std::move(*list);
  } else if (key == "Endpoint") {
    return endpoint(value, peer);
  } else if (key == "PersistentKeepalive") {
    auto seconds = decimal(value, 65535);
    if (!seconds) return false;
    peer.Keepalive = static_cast<std::uint16_t>(*seconds);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<WireGuardKey> wgKey(std::string_view text) {
  // 32 bytes are 43 characters and one "=" of padding.
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  WireGuardKey key{};
  unsigned acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    if (!isBase64Character(text[i])) return std::nullopt;
    acc = (acc << 6) | base64Value(text[i]);
    bits += 6;
    // After two characters 12 bits are held: the upper 8 become a byte and 4 wait for the next
    // character. Over 43 characters, 258 bits, n reaches exactly 32, the size of key.
    if (bits >= 8) {
      bits -= 8;
      key[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return key;
}

std::optional<std::vector<WireGuardPrefix>> wgCIDRs(std::string_view text) {
  return commaList<WireGuardPrefix>(text, cidr);
}

Result<WireGuardSettings> readWireGuard(std::string_view text) {
  const Error invalid{std::string(kInvalidConfiguration)};
  if (text.size() > kMaxConfigurationBytes || text.find('\0') != std::string_view::npos) return invalid;
  WireGuardSettings out;
  Section section = Section::none;
  bool interfaceOpened = false;
  // Keys already met in the current section, cleared at each header, so a repeated key is refused
  // within one peer but allowed in the next.
  std::set<std::string, std::less<>> seen;
  // Keys seen in the interface section and in each peer's, for the final checks.
  std::set<std::string, std::less<>> interfaceKeys;
  // Runs parallel to out.Peers: both grow together at a "[Peer]" header, and the final loop relies
  // on equal indexes.
  std::vector<bool> peerHasKey;
  std::size_t pos = 0;
  // The bound includes text.size() so that pos can rest there after a final line feed and yield
  // one empty line. Once the last line is taken, pos is size + 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    // A "#" starts a comment anywhere in the line, even inside a value.
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line == "[Interface]") {
      if (interfaceOpened || !out.Peers.empty()) return invalid;
      interfaceOpened = true;
      section = Section::interface;
      seen.clear();
      continue;
    }
    if (line == "[Peer]") {
      if (!interfaceOpened || out.Peers.size() >= kMaxPeers) return invalid;
      out.Peers.emplace_back();
      peerHasKey.push_back(false);
      section = Section::peer;
      seen.clear();
      continue;
    }
    // Splitting at the first "=" leaves the padding "=" of a Base64 key in the value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::none) return invalid;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.empty() || !seen.emplace(key).second) return invalid;
    if (section == Section::interface) {
      if (!interfaceKey(key, value, out)) return invalid;
      interfaceKeys.emplace(key);
    } else {
      if (!peerKey(key, value, out.Peers.back())) return invalid;
      if (key == "PublicKey") peerHasKey.back() = true;
    }
  }
  if (!interfaceKeys.contains("PrivateKey") || out.Addresses.empty() || out.Peers.empty()) return invalid;
  std::set<WireGuardKey> keys;
  for (std::size_t i = 0; i < out.Peers.size(); ++i) {
    const wgPeer& peer = out.Peers[i];
    if (!peerHasKey[i] || peer.EndpointHost.empty() || peer.Allowed.empty()) return invalid;
    // Decoded bytes are compared, and a public key shared by two peers refuses the whole text.
    if (!keys.insert(peer.PublicKey).second) return invalid;
  }
  return out;
}

Status parseWireGuard(std::string_view text) {
  auto settings = readWireGuard(text);
  if (!settings) return settings.error();
  return okStatus();
}

}  // namespace quillon::wireguard
