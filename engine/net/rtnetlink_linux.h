#pragma once
// Requests to the kernel's routing netlink, one socket per request: a dump whose messages a
// visitor reads, or a change that the kernel acknowledges.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace quillon::net {

using MessageVisitor = std::function<void(const nlmsghdr*)>;

// `type` is a RTM_GET* message; `headerSize` the size of its family header (rtmsg, ifinfomsg,
// ifaddrmsg), which begins with the family byte.
Status rtnetlinkDump(std::uint16_t type, std::size_t headerSize, unsigned char family, const MessageVisitor& visit);

// Sends `request` (built with libmnl; NLM_F_REQUEST | NLM_F_ACK are added) and waits for its
// acknowledgement. A refusal is "`what`: <system error text>".
Status rtnetlinkChange(nlmsghdr* request, std::string_view what);

}  // namespace quillon::net
