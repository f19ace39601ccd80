/*
 * Lists default routes and links by asking the kernel for a dump and turning the reply messages
 * into rows. Both queries follow the same path: the dump calls a visitor per message, which reads
 * the fixed header and then walks the attributes behind it, without relying on their order. Rows
 * gathered before a failed dump are dropped, so the caller gets an error and not a partial list.
 */
#include "latency/interface_table_linux.h"

#include "net/rtnetlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace quillon::latency {

namespace {

// Both request headers begin with the family byte.
Status dump(std::uint16_t type, unsigned char family, const net::MessageVisitor& onMessage) {
  // Covers just the two dump types used here; any type but RTM_GETLINK is given the route header's
  // size.
  const std::size_t headerSize = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg);
  return net::rtnetlinkDump(type, headerSize, family, onMessage);
}

// libmnl's iteration macros rely on arithmetic on void pointers, which C++ does not allow.
template <class Fn>
void forEachAttr(const nlmsghdr* header, std::size_t offset, Fn fn) {
  // Attributes begin after the fixed header, so the offset must be the size of the struct this
  // message carries; a wrong one would read header bytes as attributes. The check on the bytes
  // left ends the walk at a truncated attribute.
  auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(header, offset));
  auto* tail = static_cast<char*>(mnl_nlmsg_get_payload_tail(header));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<char*>(attr)))) {
    fn(attr);
    attr = mnl_attr_next(attr);
  }
}

template <class Fn>
void forEachNested(const nlattr* nest, Fn fn) {
  auto* attr = static_cast<nlattr*>(mnl_attr_get_payload(nest));
  // A nest's length counts its own header, so the end is measured from the nest and not from its
  // payload.
  auto* tail = reinterpret_cast<const char*>(nest) + mnl_attr_get_len(nest);
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<char*>(attr)))) {
    fn(attr);
    attr = mnl_attr_next(attr);
  }
}

}  // namespace

Result<std::vector<DefaultRoute>> NetlinkInterfaceTable::defaultRoutes(Family family) {
  const unsigned char af = family == Family::v4 ? AF_INET : AF_INET6;
  std::vector<DefaultRoute> routes;
  Status done = dump(RTM_GETROUTE, af, [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
    // A destination length of 0 marks a default route; the type test drops routes such as
    // blackhole or unreachable, which lead to no interface.
    if (rt->rtm_family != af || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    DefaultRoute route;
    // The header's table field has one byte. RTA_TABLE holds the full number and replaces it, so
    // the table can be judged only after the walk.
    std::uint32_t table = rt->rtm_table;
    forEachAttr(header, sizeof(rtmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case RTA_OIF:
          route.ifindex = static_cast<int>(mnl_attr_get_u32(attr));
          break;
        case RTA_PRIORITY:
          route.metric = mnl_attr_get_u32(attr);
          break;
        case RTA_TABLE:
          table = mnl_attr_get_u32(attr);
          break;
        case RTA_MULTIPATH:
          // The first next hop stands for a multipath default route.
          if (route.ifindex == 0 && mnl_attr_get_payload_len(attr) >= sizeof(rtnexthop))
            route.ifindex = static_cast<const rtnexthop*>(mnl_attr_get_payload(attr))->rtnh_ifindex;
          break;
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN || route.ifindex == 0) return;
    routes.push_back(route);
  });
  if (!done) return done.error();
  return routes;
}

Result<std::vector<LinkRow>> NetlinkInterfaceTable::links() {
  std::vector<LinkRow> rows;
  Status done = dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
    LinkRow row;
    row.index = ifi->ifi_index;
    row.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    row.virtualTunnel = ifi->ifi_type == ARPHRD_NONE;
    // Stays unknown when the message carries no state, which counts as up below if the link is
    // running.
    std::uint8_t operstate = IF_OPER_UNKNOWN;
    forEachAttr(header, sizeof(ifinfomsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case IFLA_IFNAME:
          row.name = mnl_attr_get_str(attr);
          break;
        case IFLA_OPERSTATE:
          operstate = mnl_attr_get_u8(attr);
          break;
        case IFLA_LINKINFO: {
          forEachNested(attr, [&](const nlattr* inner) {
            if (mnl_attr_get_type(inner) == IFLA_INFO_KIND) row.kind = mnl_attr_get_str(inner);
          });
          break;
        }
        default:
          break;
      }
    });
    // Drivers that do not report an operational state count as up while they carry traffic.
    const bool running = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    // The flags alone are not enough: a running link that reports IF_OPER_DORMANT is not up.
    row.up = running && (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN);
    rows.push_back(std::move(row));
  });
  if (!done) return done.error();
  return rows;
}

InterfaceTable& systemInterfaceTable() {
  static NetlinkInterfaceTable table;
  return table;
}

}  // namespace quillon::latency
