/*
 * Sends one request to the kernel's routing netlink and reads the reply, on a socket opened for
 * that request and closed on return. Both entry points stamp the request with a fresh sequence
 * number, which libmnl checks in the replies together with the port id. A dump reads until the
 * kernel's end mark, while a change expects a single acknowledgement.
 */
#include "net/rtnetlink_linux.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quillon::net {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Takes the error number by value, so it is read before the socket's closer runs and could change
// errno.
Error systemError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + std::strerror(code));
}

Result<Socket> openSocket() {
  Socket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return systemError("open rtnetlink", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return systemError("bind rtnetlink", errno);
  return nl;
}

int visitOne(const nlmsghdr* header, void* data) {
  (*static_cast<const MessageVisitor*>(data))(header);
  return MNL_CB_OK;
}

// The process id fills the upper half: process 5 starts at 5 * 65536 = 327680, and its first
// request gets 327681. The atomic add keeps threads from drawing the same number.
std::uint32_t nextSequence() {
  static std::uint32_t sequence = static_cast<std::uint32_t>(::getpid()) << 16;
  return __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
}

}  // namespace

Status rtnetlinkDump(std::uint16_t type, std::size_t headerSize, unsigned char family, const MessageVisitor& visit) {
  auto nl = openSocket();
  if (!nl) return nl.error();
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = nextSequence();
  auto* generic = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(request, headerSize));
  generic->rtgen_family = family;
  if (mnl_socket_sendto(nl->get(), request, request->nlmsg_len) < 0) return systemError("send rtnetlink", errno);

  const unsigned portid = mnl_socket_get_portid(nl->get());
  // Copied out now because the first receive overwrites the buffer that holds the request.
  const std::uint32_t seq = request->nlmsg_seq;
  while (true) {
    ssize_t n = mnl_socket_recvfrom(nl->get(), buffer.data(), buffer.size());
    if (n < 0) return systemError("receive rtnetlink", errno);
    int ret = mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, portid, visitOne,
                         const_cast<MessageVisitor*>(&visit));
    // The end mark of the dump gives MNL_CB_STOP; a larger value means more messages follow, so
    // the loop receives again.
    if (ret == MNL_CB_STOP) return okStatus();
    if (ret < 0) return systemError("read rtnetlink", errno);
  }
}

Status rtnetlinkChange(nlmsghdr* request, std::string_view what) {
  auto nl = openSocket();
  if (!nl) return nl.error();
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = nextSequence();
  if (mnl_socket_sendto(nl->get(), request, request->nlmsg_len) < 0) return systemError(what, errno);
  // A buffer apart from the request's, since the request's sequence number is read again after the
  // reply is in.
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  ssize_t n = mnl_socket_recvfrom(nl->get(), buffer.data(), buffer.size());
  if (n < 0) return systemError(what, errno);
  // An acknowledgement is an error message with code 0; mnl_cb_run turns a refusal into errno.
  if (mnl_cb_run(buffer.data(), static_cast<size_t>(n), request->nlmsg_seq, mnl_socket_get_portid(nl->get()),
                 nullptr, nullptr) < 0)
    return systemError(what, errno);
  return okStatus();
}

}  // namespace quillon::net
