/*
 * Supplies both sides of the same-user check. The peer's id comes from what the kernel recorded
 * for the connection, not from anything the peer sends.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "shell/instance/peer_credentials.h"

namespace quillon::shell {

uint currentUserId() { return static_cast<uint>(::geteuid()); }

std::optional<uint> peerUserId(qintptr socketDescriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return static_cast<uint>(credentials.uid);
}

}  // namespace quillon::shell
