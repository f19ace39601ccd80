/*
 * Finds, deletes and adds routes of the kernel's main table through rtnetlink messages. find dumps
 * the routes of one address family and filters them in a callback; remove and add both build their
 * message with routeMessage and hand it to rtnetlinkChange. A Route that find returned carries the
 * kernel's protocol, scope and type, and routeMessage writes them back, so it can go to remove and
 * later to add unchanged. The table object has no state of its own.
 */
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "net/route_table.h"
#include "net/rtnetlink_linux.h"

namespace quillon::net {

namespace ip = boost::asio::ip;

namespace {

unsigned char familyOf(const ip::address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// The payload size is checked first, so the comparison never reads past the attribute; both sides
// are in network byte order.
bool sameAddress(const nlattr* attribute, const ip::address& want) {
  std::size_t size = mnl_attr_get_payload_len(attribute);
  const void* data = mnl_attr_get_payload(attribute);
  if (want.is_v4()) return size == 4 && std::memcmp(data, want.to_v4().to_bytes().data(), 4) == 0;
  return size == 16 && std::memcmp(data, want.to_v6().to_bytes().data(), 16) == 0;
}

void putAddress(nlmsghdr* message, std::uint16_t type, const ip::address& a) {
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    mnl_attr_put(message, type, bytes.size(), bytes.data());
  } else {
    auto bytes = a.to_v6().to_bytes();
    mnl_attr_put(message, type, bytes.size(), bytes.data());
  }
}

// Pointers into the message being parsed, valid only while its receive buffer is; an absent
// attribute stays null.
struct Attributes {
  const nlattr* destination = nullptr;
  const nlattr* gateway = nullptr;
  const nlattr* oif = nullptr;
  const nlattr* priority = nullptr;
  const nlattr* table = nullptr;
};

int collect(const nlattr* attribute, void* data) {
  auto* a = static_cast<Attributes*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case RTA_DST: a->destination = attribute; break;
    case RTA_GATEWAY: a->gateway = attribute; break;
    case RTA_OIF: a->oif = attribute; break;
    case RTA_PRIORITY: a->priority = attribute; break;
    case RTA_TABLE: a->table = attribute; break;
  }
  return MNL_CB_OK;
}

std::string describe(const Route& r) { return r.destination.to_string() + "/" + std::to_string(r.length); }

nlmsghdr* routeMessage(char* buffer, std::uint16_t type, const Route& r) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer);
  message->nlmsg_type = type;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
  rtm->rtm_family = familyOf(r.destination);
  rtm->rtm_dst_len = static_cast<unsigned char>(r.length);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = r.protocol;
  rtm->rtm_scope = r.scope;
  rtm->rtm_type = r.type;
  putAddress(message, RTA_DST, r.destination);
  mnl_attr_put_u32(message, RTA_OIF, static_cast<std::uint32_t>(r.ifindex));
  mnl_attr_put_u32(message, RTA_PRIORITY, r.metric);
  return message;
}

class KernelRouteTable final : public RouteTable {
 public:
  Result<std::optional<Route>> find(int ifindex, const ip::address& destination, unsigned length) override {
    std::optional<Route> found;
    Status dumped = rtnetlinkDump(RTM_GETROUTE, sizeof(rtmsg), familyOf(destination), [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE) return;
      const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
      Attributes a;
      mnl_attr_parse(message, sizeof(rtmsg), collect, &a);
      // rtm_table is only eight bits wide, so RTA_TABLE decides where present: table 1000, for
      // one, does not fit into the header field.
      std::uint32_t table = a.table ? mnl_attr_get_u32(a.table) : rtm->rtm_table;
      // A multipath route names its interfaces in a nested attribute rather than in RTA_OIF, so it
      // is skipped here.
      if (table != RT_TABLE_MAIN || rtm->rtm_dst_len != length || a.gateway || !a.oif ||
          static_cast<int>(mnl_attr_get_u32(a.oif)) != ifindex)
        return;
      // The kernel sends no RTA_DST for a default route, so length 0 is matched without comparing
      // addresses.
      if (length > 0 && (!a.destination || !sameAddress(a.destination, destination))) return;
      found = Route{destination, length, ifindex, a.priority ? mnl_attr_get_u32(a.priority) : 0,
                    rtm->rtm_protocol, rtm->rtm_scope, rtm->rtm_type};
    });
    if (!dumped) return dumped.error();
    return found;
  }

  Status remove(const Route& route) override {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    return rtnetlinkChange(routeMessage(buffer.data(), RTM_DELROUTE, route), "delete route " + describe(route));
  }

  Status add(const Route& route) override {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* message = routeMessage(buffer.data(), RTM_NEWROUTE, route);
    // With NLM_F_EXCL a route that already exists makes the request fail instead of being
    // replaced; rtnetlinkChange only adds flags, so these survive.
    message->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    return rtnetlinkChange(message, "add route " + describe(route));
  }
};

}  // namespace

RouteTable& systemRouteTable() {
  static KernelRouteTable table;
  return table;
}

}  // namespace quillon::net
