/*
 * Turns the allowed prefixes of the peers into kernel routes and policy rules, and sets up the
 * link and its addresses, all as rtnetlink messages. planRoutes only sorts prefixes into two
 * tables; applyRoutes writes the routes first and then the rules that direct traffic to them. The
 * mark given to applyRoutes must be the one on the device's own sockets and must be given again to
 * removeRules, because the tunnel rule is identified by it.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <set>

#include "net/rtnetlink_linux.h"
#include "wireguard/tunnel_routes.h"

namespace quillon::wireguard {
namespace {

void putAddress(nlmsghdr* nlh, std::uint16_t type, const WireGuardPrefix& p) {
  // Large enough for either family; an IPv4 address fills the first 4 bytes. The address text must
  // already be valid for the family that p.v6 states.
  unsigned char bytes[16];
  ::inet_pton(p.v6 ? AF_INET6 : AF_INET, p.address.c_str(), bytes);
  mnl_attr_put(nlh, type, p.v6 ? 16 : 4, bytes);
}

Status route(int index, const WireGuardPrefix& p, std::uint32_t table) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWROUTE;
  // Together the flags make a repeated call harmless: an existing route for the prefix is replaced
  // instead of causing an error.
  nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = p.v6 ? AF_INET6 : AF_INET;
  rtm->rtm_dst_len = static_cast<unsigned char>(p.length);
  // The header field has one byte. The main table (254) fits, but kTunnelTable (51820) does not,
  // so the header says "unspecified" and RTA_TABLE carries the full number.
  rtm->rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  putAddress(nlh, RTA_DST, p);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(index));
  return net::rtnetlinkChange(nlh, "add WireGuard route " + p.address + "/" + std::to_string(p.length));
}

// "not fwmark M lookup T" or "lookup main suppress_prefixlength 0".
Status rule(bool add, unsigned char family, bool tunnelRule, std::uint32_t mark) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = add ? RTM_NEWRULE : RTM_DELRULE;
  // NLM_F_EXCL makes adding a rule that already exists an error, which is why applyRoutes clears
  // old rules first.
  nlh->nlmsg_flags = add ? NLM_F_CREATE | NLM_F_EXCL : 0;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = family;
  frh->action = FR_ACT_TO_TBL;
  if (tunnelRule) {
    // Inverts the match: the rule takes packets whose mark differs from `mark`, with the full mask
    // comparing all 32 bits.
    frh->flags = FIB_RULE_INVERT;
    mnl_attr_put_u32(nlh, FRA_PRIORITY, kTunnelRulePriority);
    mnl_attr_put_u32(nlh, FRA_FWMARK, mark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffff);
    mnl_attr_put_u32(nlh, FRA_TABLE, kTunnelTable);
  } else {
    frh->table = RT_TABLE_MAIN;
    mnl_attr_put_u32(nlh, FRA_PRIORITY, kSuppressRulePriority);
    mnl_attr_put_u32(nlh, FRA_TABLE, RT_TABLE_MAIN);
    mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  }
  return net::rtnetlinkChange(nlh, add ? "add WireGuard routing rule" : "remove WireGuard routing rule");
}

}  // namespace

RoutePlan planRoutes(const WireGuardSettings& settings) {
  RoutePlan plan;
  std::vector<WireGuardPrefix> all;
  std::set<std::pair<std::string, unsigned>> seen;
  for (const auto& peer : settings.Peers)
    for (const auto& p : peer.Allowed) {
      // A prefix listed by several peers gives one route. The comparison is by address text and
      // length, so two spellings of one IPv6 address count as different.
      if (!seen.emplace(p.address, p.length).second) continue;
      all.push_back(p);
      if (p.length == 0) (p.v6 ? plan.fullV6 : plan.fullV4) = true;
    }
  for (const auto& p : all) ((p.v6 ? plan.fullV6 : plan.fullV4) ? plan.tunnelTable : plan.mainTable).push_back(p);
  return plan;
}

Status applyRoutes(int index, const RoutePlan& plan, std::uint32_t mark) {
  for (const auto& p : plan.mainTable)
    if (auto s = route(index, p, RT_TABLE_MAIN); !s) return s;
  for (const auto& p : plan.tunnelTable)
    if (auto s = route(index, p, kTunnelTable); !s) return s;
  // The routes are in place by now, so no rule points at a table still being filled. A failure
  // below returns at once and leaves what was already added.
  removeRules(mark);
  for (auto [full, family] : {std::pair{plan.fullV4, AF_INET}, std::pair{plan.fullV6, AF_INET6}}) {
    if (!full) continue;
    auto f = static_cast<unsigned char>(family);
    if (auto s = rule(true, f, true, mark); !s) return s;
    if (auto s = rule(true, f, false, mark); !s) return s;
  }
  return okStatus();
}

// Takes no plan and tries both families and both kinds of rule. A failed deletion is the sign that
// none is left, and eight rounds per kind bound the loop.
void removeRules(std::uint32_t mark) {
  for (int family : {AF_INET, AF_INET6})
    for (bool tunnelRule : {true, false})
      // Deleting until there is none also clears duplicates.
      for (int i = 0; i < 8 && rule(false, static_cast<unsigned char>(family), tunnelRule, mark); ++i) {
      }
}

Status configureTunnelLink(int index, unsigned mtu) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  // The change mask confines the request to IFF_UP; the other link flags keep their values.
  ifm->ifi_change = IFF_UP;
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return net::rtnetlinkChange(nlh, "configure WireGuard link");
}

Status addTunnelAddress(int index, const WireGuardPrefix& p) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = p.v6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(p.length);
  // Usable at once: no duplicate address detection on a point-to-point tunnel.
  ifa->ifa_flags = p.v6 ? IFA_F_NODAD : 0;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  putAddress(nlh, IFA_LOCAL, p);
  // IFA_ADDRESS would name the far end of the link if it differed; the same value in both means
  // there is no separate peer address.
  putAddress(nlh, IFA_ADDRESS, p);
  return net::rtnetlinkChange(nlh, "add WireGuard address " + p.address);
}

}  // namespace quillon::wireguard
