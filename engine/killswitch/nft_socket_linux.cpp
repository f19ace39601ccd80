/*
 * Carries nftables changes to the kernel over netlink, each as a batch of its own, and turns the
 * kernel's answer into a result. The socket must be open first; without it a transaction fails
 * before anything is built. A transaction takes three fresh sequence numbers, sends begin, message
 * and end together, then reads until the message is acknowledged, an error names one of the three,
 * or receiving fails.
 */
#include "killswitch/nft_socket_linux.h"

// <netinet/in.h> must come before the netfilter headers.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "killswitch/nft_objects_linux.h"

namespace quillon::killswitch {
namespace {

// A stuck kernel answer must not hang the engine's lock forever.
constexpr time_t kAnswerSeconds = 5;

Error platformError(std::string_view what, int error) {
  return Error(std::string(what) + ": " + std::strerror(error));
}

// Reads the handle out of an echoed rule. A rule that cannot be allocated or parsed, or has no
// handle, gives 0, the same value as when no echo came.
std::uint64_t echoedRuleHandle(const nlmsghdr* header) {
  NftRulePtr rule(nftnl_rule_alloc());
  if (!rule || nftnl_rule_nlmsg_parse(header, rule.get()) < 0) return 0;
  if (!nftnl_rule_is_set(rule.get(), NFTNL_RULE_HANDLE)) return 0;
  return nftnl_rule_get_u64(rule.get(), NFTNL_RULE_HANDLE);
}

}  // namespace

NftSocket::~NftSocket() { close(); }

Status NftSocket::open() {
  if (socket_) return okStatus();
  // Close-on-exec: a child that inherited the socket would keep our tables alive after we die.
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!socket) return platformError("open nftables socket", errno);
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Closing may overwrite errno, so the cause is kept first. The member is set only after every
    // step has succeeded, so a failed open leaves isOpen() false and can be tried again.
    const int error = errno;
    mnl_socket_close(socket);
    return platformError("bind nftables socket", error);
  }
  timeval limit{kAnswerSeconds, 0};
  if (::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    const int error = errno;
    mnl_socket_close(socket);
    return platformError("open nftables socket", error);
  }
  socket_ = socket;
  portId_ = mnl_socket_get_portid(socket);
  seq_ = static_cast<std::uint32_t>(std::time(nullptr));
  return okStatus();
}

void NftSocket::close() {
  if (!socket_) return;
  mnl_socket_close(socket_);
  socket_ = nullptr;
}

Result<std::uint64_t> NftSocket::transact(std::string_view what, const NftMessage& message) {
  if (!socket_) return Error(std::string(what) + ": nftables socket closed");

  std::vector<char> out(MNL_SOCKET_BUFFER_SIZE);
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(out.data(), out.size());
  // With seq_ at 1000 the batch uses 1001 for begin, 1002 for the message and 1003 for end. The
  // kernel applies nftables changes only between a begin and an end.
  const std::uint32_t first = ++seq_;
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), first);
  mnl_nlmsg_batch_next(batch);
  const std::uint32_t mine = ++seq_;
  nlmsghdr* header = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)),
                                           message.type, NFPROTO_INET, message.flags | NLM_F_ACK, mine);
  message.payload(header);
  mnl_nlmsg_batch_next(batch);
  const std::uint32_t last = ++seq_;
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), last);
  mnl_nlmsg_batch_next(batch);
  const ssize_t sent =
      mnl_socket_sendto(socket_, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
  mnl_nlmsg_batch_stop(batch);
  if (sent < 0) return platformError(what, errno);

  // The kernel answers with the echo of a new object (when asked for) and then the
  // acknowledgement of our message; an error may name any message of the batch.
  std::uint64_t handle = 0;
  std::vector<char> in(MNL_SOCKET_BUFFER_SIZE * 2);
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(socket_, in.data(), in.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // A receive that outlasts the socket's timeout fails with EAGAIN and is reported as a
      // timeout. An answer that arrives later carries older numbers, so the next transaction drops
      // it.
      return platformError(what, errno == EAGAIN ? ETIMEDOUT : errno);
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(in.data()); mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_seq < first || h->nlmsg_seq > last) continue;  // a stale answer
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        if (answer->error != 0) return platformError(what, -answer->error);
        // Netlink acknowledges with an error message whose code is 0; failures carry a negative
        // errno, hence the sign change above. Only the acknowledgement of our own message ends the
        // wait, and the echo, which comes before it, has been read by then.
        if (h->nlmsg_seq == mine) return handle;
      } else if (h->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) {
        handle = echoedRuleHandle(h);
      }
    }
  }
}

}  // namespace quillon::killswitch
