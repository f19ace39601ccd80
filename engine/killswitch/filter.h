#pragma once
// Our own small filtering layer: what the kill switch needs from a packet filter, and no more.
// A session owns everything added through it and takes it along when it closes or when the
// process ends. Inside a session, sublayers hold rules; a rule has a name, a weight, a layer,
// conditions that must all hold and an action. Within one sublayer and layer the rule of the
// highest weight that matches decides; a block in any sublayer is final.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillon::killswitch {

// Where a rule is consulted: on every packet this host sends (connect) or receives
// (receive/accept), per address family, whatever flow it belongs to. A rule judges packets, not
// only the first packet of a flow, so a flow that was let through before a block came stops too.
enum class Layer : std::uint8_t { connectV4, recvAcceptV4, connectV6, recvAcceptV6 };

inline constexpr Layer kLayers[] = {Layer::connectV4, Layer::recvAcceptV4, Layer::connectV6,
                                    Layer::recvAcceptV6};

constexpr bool isV6(Layer layer) { return layer == Layer::connectV6 || layer == Layer::recvAcceptV6; }
constexpr bool isConnect(Layer layer) { return layer == Layer::connectV4 || layer == Layer::connectV6; }

enum class Action : std::uint8_t { permit, block };

// What a condition looks at. Ports are seen from this host: the local port of an outgoing flow
// is its source port, of an incoming flow its destination port.
enum class Field : std::uint8_t {
  socketMark,        // firewall mark of the local socket that owns the flow (32-bit)
  flags,             // properties of the flow, see kFlagLoopback (32-bit)
  ipProtocol,        // IP protocol number (8-bit)
  localPort,         // 16-bit
  remotePort,        // 16-bit
  icmpType,          // ICMP or ICMPv6 message type (8-bit)
  localInterface,    // interface index on this host's side of the flow (32-bit)
  nexthopInterface,  // interface an outgoing flow leaves by (connect layers only)
  arrivalInterface,  // interface an incoming flow arrived on (receive/accept layers only)
  localInterfaceName,  // name of the interface on this host's side (text in `bytes`)
  localAddress,      // this host's address of the packet: source when sent, destination when received
  remoteAddress,     // the other side's address: destination when sent, source when received
};

inline constexpr std::uint64_t kFlagLoopback = 1;

enum class Match : std::uint8_t {
  equal,        // the field equals the value
  flagsAllSet,  // every bit of the value is set in the field
  prefix,       // the address lies in the prefix of `bytes` (network order) and `value` bits
};

struct Condition {
  Field field;
  Match match;
  std::uint64_t value;
  std::string bytes = {};  // an interface name, or an address of 4 or 16 bytes
  friend bool operator==(const Condition&, const Condition&) = default;
};

inline Condition equals(Field field, std::uint64_t value) { return {field, Match::equal, value}; }
inline Condition allFlags(std::uint64_t flags) { return {Field::flags, Match::flagsAllSet, flags}; }
inline Condition namedInterface(std::string name) {
  return {Field::localInterfaceName, Match::equal, 0, std::move(name)};
}
// `address`: 4 or 16 bytes in network order.
inline Condition inPrefix(Field field, std::string address, unsigned length) {
  return {field, Match::prefix, length, std::move(address)};
}

struct SublayerKey {
  std::uint32_t id = 0;
  friend bool operator==(const SublayerKey&, const SublayerKey&) = default;
};

struct RuleKey {
  std::uint64_t id = 0;
  friend bool operator==(const RuleKey&, const RuleKey&) = default;
};

struct Rule {
  std::string name;
  Layer layer;
  SublayerKey sublayer;
  std::uint16_t weight;
  std::vector<Condition> conditions;
  Action action;
};

class FilterSession {
 public:
  // A session that is dropped without close() still takes its rules with it.
  virtual ~FilterSession() = default;
  virtual Result<SublayerKey> addSublayer(std::string_view name, std::uint16_t weight) = 0;
  virtual Result<RuleKey> addRule(const Rule& rule) = 0;
  virtual Status deleteRule(RuleKey key) = 0;
  // Removes the sublayers and rules of the session. Whatever close reports, nothing of the
  // session stays in force afterwards.
  virtual Status close() = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result<std::unique_ptr<FilterSession>> openSession(std::string_view name) = 0;
};

}  // namespace quillon::killswitch
