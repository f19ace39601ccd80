#pragma once
// Who is at the other end of a local socket: the hand-off trusts only its own user.

#include <QtGlobal>
#include <optional>

namespace quillon::shell {

uint currentUserId();
// The user id of the peer of a connected local socket; none when the system cannot tell.
std::optional<uint> peerUserId(qintptr socketDescriptor);

}  // namespace quillon::shell
