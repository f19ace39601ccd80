/*
 * Sets up a TUN interface through the tun driver, rtnetlink and /proc. Opening yields a descriptor
 * and an interface index; the configuring functions work on that index or the name, so the device
 * has to exist first and stay open. Each rtnetlink change is one message built in a local buffer,
 * with an acknowledgement requested so that a refusal comes back as a status. The default
 * interface is found apart from this, by reading the kernel's route tables.
 */
#include "core/inbound/tun_device_linux.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "net/rtnetlink_linux.h"

namespace quillon::core {

namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

void putAddress(nlmsghdr* nlh, int type, const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    mnl_attr_put(nlh, static_cast<uint16_t>(type), b.size(), b.data());
  } else {
    auto b = a.to_v6().to_bytes();
    mnl_attr_put(nlh, static_cast<uint16_t>(type), b.size(), b.data());
  }
}

}  // namespace

Result<TunDevice> TunDevice::open(const std::string& name) {
  // One byte of the name field must remain for the terminating zero, which the zeroed ifreq
  // provides: with IFNAMSIZ 16, at most 15 characters.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("tun name is invalid");
  // Non-blocking for the event loop; close-on-exec because a child holding the descriptor would
  // keep the device alive.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  int headerSize = sizeof(TunPacketHeader);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0) {
    // The error is built before the close, which may overwrite errno.
    Error e = sysError("create tun device " + name);
    ::close(fd);
    return e;
  }
  // Without the offloads the header stays (empty) and packets come one MTU at a time.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) {
    Error e = sysError("find tun device " + name);
    ::close(fd);
    return e;
  }
  return TunDevice(fd, index, name);
}

TunDevice::TunDevice(TunDevice&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), index_(o.index_), name_(std::move(o.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    index_ = o.index_;
    name_ = std::move(o.name_);
  }
  return *this;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
  // The member becomes -1 as the descriptor goes, so a second call does nothing rather than close
  // a number reused elsewhere.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status configureLink(int index, unsigned mtu, const std::string& description) {
  char buf[8192];
  {
    // Address generation is turned off in a request of its own before the link goes up, because
    // going up is what makes the kernel generate a link-local address.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = index;
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    // Linux's place for a description of an interface: its alias ("ip link" shows it).
    if (!description.empty()) mnl_attr_put_strz(nlh, IFLA_IFALIAS, description.substr(0, IFALIASZ - 1).c_str());
    nlattr* spec = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
    nlattr* in6 = mnl_attr_nest_start(nlh, AF_INET6);
    mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(nlh, in6);
    mnl_attr_nest_end(nlh, spec);
    if (auto s = net::rtnetlinkChange(nlh, "configure tun link"); !s) return s;
  }
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  // The change mask limits the request to IFF_UP; the other flags keep their values.
  ifm->ifi_change = IFF_UP;
  return net::rtnetlinkChange(nlh, "bring tun link up");
}

Status looseReversePathFilter(const std::string& name) {
  // The effective mode is the higher of "all" and the device's: 2 (loose) here makes a strict
  // system setting loose for the device, so replies from destinations that are routed
  // elsewhere for this host (a split tunnel's exceptions) are not dropped on arrival.
  std::ofstream out("/proc/sys/net/ipv4/conf/" + name + "/rp_filter");
  out << "2\n";
  // The buffered write reaches the kernel here; without the flush a refusal would go unnoticed
  // until the destructor. A file that could not be opened fails the same test.
  out.flush();
  if (!out) return Error("set reverse path filter of " + name + ": cannot write");
  return okStatus();
}

Status addAddress(int index, const Prefix& prefix) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWADDR;
  // With create and replace, an address already present is updated instead of failing the request.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  bool v4 = prefix.address.is_v4();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix.length);
  ifa->ifa_flags = v4 ? 0 : IFA_F_NODAD;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  putAddress(nlh, IFA_LOCAL, prefix.address);
  putAddress(nlh, IFA_ADDRESS, prefix.address);
  // The flag also goes in the 32-bit attribute, which the kernel prefers to the 8-bit header
  // field.
  if (!v4) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return net::rtnetlinkChange(nlh, "add tun address " + prefix.address.to_string());
}

Status addRoute(int index, const Prefix& prefix) {
  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = prefix.address.is_v4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<unsigned char>(prefix.length);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  // No gateway is given: destinations are reached directly on the device. A prefix length of 0
  // makes this a default route.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  putAddress(nlh, RTA_DST, prefix.address);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(index));
  return net::rtnetlinkChange(nlh, "add tun route " + prefix.address.to_string() + "/" + std::to_string(prefix.length));
}

Result<std::string> defaultInterface(const std::string& except) {
  std::ifstream v4("/proc/net/route");
  std::string line, best;
  long bestMetric = -1;
  // The first line holds column titles; the IPv6 table below has none.
  std::getline(v4, line);
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
    if (dest != "00000000" || mask != "00000000" || iface == except) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // On equal metrics the first one listed stays.
    if (bestMetric < 0 || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  if (!best.empty()) return best;
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, dlen, src, slen, next, metric, refcnt, use, flags, iface;
    in >> dest >> dlen >> src >> slen >> next >> metric >> refcnt >> use >> flags >> iface;
    // The kernel lists an unreachable default on lo, which leads nowhere.
    if (dlen != "00" || dest != std::string(32, '0') || iface == except || iface == "lo") continue;
    // Metrics are hexadecimal here, decimal in the IPv4 table: 00000400 is 1024.
    long m = std::strtol(metric.c_str(), nullptr, 16);
    if (bestMetric < 0 || m < bestMetric) {
      best = iface;
      bestMetric = m;
    }
  }
  if (best.empty()) return Error("no default route to bind outgoing connections to");
  return best;
}

}  // namespace quillon::core
