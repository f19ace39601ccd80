/*
 * Translates one abstract rule into the expression list of an nftables rule. buildNftRule() stores
 * the name as a comment, then emits a family match, the conditions in their given order and
 * finally the verdict. A condition becomes a load into register 1, for some prefixes a mask, and a
 * comparison; a failed comparison ends the rule, so the verdict is reached when all of them hold.
 * Reusing one register works because the comparison uses the value before the next load replaces
 * it. Order matters to the caller as well: a port or ICMP type condition needs a protocol
 * condition before it.
 */
#include "killswitch/nft_rule_linux.h"

// <netinet/in.h> must come before the netfilter headers.
#include <netinet/in.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <arpa/inet.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/udata.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "killswitch/nft_objects_linux.h"

namespace quillon::killswitch {
namespace {

// IFNAMSIZ; <net/if.h> clashes with the kernel's headers included here.
constexpr std::size_t kInterfaceNameSize = 16;
constexpr std::uint8_t kTcp = 6, kUdp = 17, kSctp = 132, kIcmp = 1, kIcmpV6 = 58;

// Appends expressions to a rule it does not own. A load must be followed by equal() of the same
// width, since both go through the one register.
class Builder {
 public:
  explicit Builder(nftnl_rule* rule) : rule_(rule) {}

  void meta(std::uint32_t key) {
    nftnl_expr* e = add("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  }
  void socketMark() {
    nftnl_expr* e = add("socket");
    nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
  }
  void transport(std::uint32_t offset, std::uint32_t length) { payload(NFT_PAYLOAD_TRANSPORT_HEADER, offset, length); }
  void network(std::uint32_t offset, std::uint32_t length) { payload(NFT_PAYLOAD_NETWORK_HEADER, offset, length); }
  void payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length) {
    nftnl_expr* e = add("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  }
  // The kernel computes (register & mask) ^ xor, so an all-zero xor leaves a plain mask. The zero
  // buffer holds 16 bytes, the size of an IPv6 address, so length must not exceed that.
  void mask(const void* bits, std::uint32_t length) {
    const std::uint8_t zero[16] = {};
    nftnl_expr* e = add("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, bits, length);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero, length);
  }
  void equal(const void* data, std::uint32_t length) {
    nftnl_expr* e = add("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
  }
  // The width compared is that of the argument's type, so callers cast to the size of the loaded
  // field: 4 bytes for a mark or device index, 2 for a port, 1 for a protocol.
  template <class T>
  void equal(T value) { equal(&value, sizeof value); }
  void verdict(int code) {
    nftnl_expr* e = add("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
  }

 private:
  nftnl_expr* add(const char* name) {
    nftnl_expr* e = nftnl_expr_alloc(name);
    nftnl_rule_add_expr(rule_, e);  // the rule owns it from here
    return e;
  }
  nftnl_rule* rule_;
};

bool fits(std::uint64_t value, std::uint64_t max) { return value <= max; }

// The protocol that an earlier condition of the rule fixed, or 0.
std::uint8_t protocolBefore(const Rule& rule, std::size_t index) {
  // The first match counts. Narrowing to a byte loses nothing: addCondition() has handled the
  // earlier conditions by now and refused a protocol above 255.
  for (std::size_t i = 0; i < index; ++i) {
    const Condition& c = rule.conditions[i];
    if (c.field == Field::ipProtocol && c.match == Match::equal)
      return static_cast<std::uint8_t>(c.value);
  }
  return 0;
}

// An address prefix: the masked address field equals the masked prefix.
Status addPrefix(Builder& b, const Rule& rule, const Condition& c) {
  const bool out = isConnect(rule.layer);
  const std::uint32_t size = isV6(rule.layer) ? 16 : 4;
  if (c.field != Field::localAddress && c.field != Field::remoteAddress) return Error("unsupported condition");
  if (c.bytes.size() != size) return Error("address of another family than the layer's");
  if (c.value == 0 || c.value > size * 8) return Error("condition value out of range");
  // Source and destination sit at 12 and 16 in IPv4, at 8 and 24 in IPv6; which one is this
  // host's depends on the way.
  const bool source = (c.field == Field::localAddress) == out;
  const std::uint32_t offset = size == 4 ? (source ? 12 : 16) : (source ? 8 : 24);
  std::uint8_t mask[16] = {}, address[16] = {};
  // Sets the leading bits: a length of 20 gives ff ff f0 00. The address is cut the same way, a
  // third byte of 5c becoming 50, as leftover host bits would keep the comparison from ever
  // matching.
  for (std::uint32_t bit = 0; bit < c.value; ++bit) mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  for (std::uint32_t i = 0; i < size; ++i) address[i] = static_cast<std::uint8_t>(c.bytes[i]) & mask[i];
  b.network(offset, size);
  // A full-length prefix has no bits to drop, so the mask is left out.
  if (c.value < size * 8) b.mask(mask, size);
  b.equal(address, size);
  return okStatus();
}

// Prefix, name and flag conditions are settled first; what reaches the switch is compared for
// equality with c.value. An unsupported field or a value out of range stops the build.
Status addCondition(Builder& b, const Rule& rule, std::size_t index) {
  const Condition& c = rule.conditions[index];
  const bool out = isConnect(rule.layer);
  if (c.match == Match::prefix) return addPrefix(b, rule, c);
  if (c.field == Field::localInterfaceName) {
    // Names are compared as the kernel keeps them: IFNAMSIZ bytes, zero-padded.
    if (c.match != Match::equal) return Error("unsupported condition");
    // A name may have at most 15 bytes, which leaves the last of the 16 for the terminating zero.
    if (c.bytes.empty() || c.bytes.size() >= kInterfaceNameSize || c.bytes.find('\0') != std::string::npos)
      return Error("invalid interface name");
    char name[kInterfaceNameSize] = {};
    c.bytes.copy(name, c.bytes.size());
    b.meta(out ? NFT_META_OIFNAME : NFT_META_IIFNAME);
    // Comparing the padding too makes the match exact: a longer name that starts the same differs
    // at the first zero.
    b.equal(name, sizeof name);
    return okStatus();
  }
  if (c.match == Match::flagsAllSet) {
    // Loopback is the one flow property this layer knows.
    if (c.field != Field::flags || c.value != kFlagLoopback) return Error("unsupported condition");
    b.meta(out ? NFT_META_OIFTYPE : NFT_META_IIFTYPE);
    b.equal(static_cast<std::uint16_t>(ARPHRD_LOOPBACK));
    return okStatus();
  }
  switch (c.field) {
    case Field::socketMark:
      if (!fits(c.value, std::numeric_limits<std::uint32_t>::max()))
        return Error("condition value out of range");
      // Outgoing packets carry their socket's mark; incoming ones are matched to the local
      // socket that will receive them.
      if (out) b.meta(NFT_META_MARK); else b.socketMark();
      b.equal(static_cast<std::uint32_t>(c.value));
      return okStatus();
    case Field::ipProtocol:
      if (!fits(c.value, 255)) return Error("condition value out of range");
      b.meta(NFT_META_L4PROTO);
      b.equal(static_cast<std::uint8_t>(c.value));
      return okStatus();
    case Field::localPort:
    case Field::remotePort: {
      // These header bytes are ports just in protocols that keep them there, so the rule must have
      // fixed the protocol first.
      const std::uint8_t protocol = protocolBefore(rule, index);
      if (protocol != kTcp && protocol != kUdp && protocol != kSctp)
        return Error("port condition without a TCP, UDP or SCTP protocol condition");
      if (!fits(c.value, 65535)) return Error("condition value out of range");
      // Source port at offset 0, destination port at 2; which one is local depends on the way.
      const bool source = (c.field == Field::localPort) == out;
      // For DHCP over IPv4 in a receive layer, local port 68 is the destination, at offset 2.
      // Header fields are in network order, hence htons() below.
      b.transport(source ? 0 : 2, 2);
      b.equal(htons(static_cast<std::uint16_t>(c.value)));
      return okStatus();
    }
    case Field::icmpType: {
      const std::uint8_t protocol = protocolBefore(rule, index);
      if (protocol != (isV6(rule.layer) ? kIcmpV6 : kIcmp))
        return Error("ICMP type condition without an ICMP protocol condition");
      if (!fits(c.value, 255)) return Error("condition value out of range");
      b.transport(0, 1);
      b.equal(static_cast<std::uint8_t>(c.value));
      return okStatus();
    }
    case Field::localInterface:
    case Field::nexthopInterface:
    case Field::arrivalInterface:
      // An outgoing flow is not matched by an arrival device here, nor an incoming one by a next
      // hop; such a rule is refused instead of being built to match something else.
      if ((c.field == Field::nexthopInterface && !out) || (c.field == Field::arrivalInterface && out))
        return Error("condition not available in this layer");
      if (!fits(c.value, std::numeric_limits<std::uint32_t>::max()))
        return Error("condition value out of range");
      // A flow's local side is the device it leaves or arrives by.
      b.meta(out ? NFT_META_OIF : NFT_META_IIF);
      b.equal(static_cast<std::uint32_t>(c.value));
      return okStatus();
    case Field::flags:
    case Field::localInterfaceName:
    case Field::localAddress:
    case Field::remoteAddress:
      break;
  }
  return Error("unsupported condition");
}

Status setComment(nftnl_rule* out, const std::string& name) {
  if (name.empty() || name.size() >= NFTNL_UDATA_COMMENT_MAXLEN) return Error("invalid rule name");
  if (std::memchr(name.data(), '\0', name.size())) return Error("invalid rule name");
  NftUdataPtr data(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
  if (!data || !nftnl_udata_put_strz(data.get(), NFTNL_UDATA_RULE_COMMENT, name.c_str()))
    return Error("invalid rule name");
  nftnl_rule_set_data(out, NFTNL_RULE_USERDATA, nftnl_udata_buf_data(data.get()),
                      nftnl_udata_buf_len(data.get()));
  return okStatus();
}

}  // namespace

// Expressions are added as they are built, so after an error the rule is incomplete and must not
// be sent; addRule() returns before sending it.
Status buildNftRule(nftnl_rule* out, const Rule& rule) {
  if (Status named = setComment(out, rule.name); !named) return named;
  Builder b(out);
  b.meta(NFT_META_NFPROTO);
  b.equal(static_cast<std::uint8_t>(isV6(rule.layer) ? NFPROTO_IPV6 : NFPROTO_IPV4));
  for (std::size_t i = 0; i < rule.conditions.size(); ++i)
    if (Status added = addCondition(b, rule, i); !added) return added;
  // An accept ends this chain alone, and later chains of other sublayers at the hook still judge
  // the packet; a drop is final.
  b.verdict(rule.action == Action::permit ? NF_ACCEPT : NF_DROP);
  return okStatus();
}

}  // namespace quillon::killswitch
