#pragma once
// Every socket the engine opens to the outside carries this firewall mark. The kill switch
// permits marked traffic, which is how "the engine's own traffic" is told apart on Linux.

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/result.h"

namespace quillon::net {

inline constexpr std::uint32_t kEngineMark = 0x51564e;  // "QVN"

inline Status markEngineSocket(int fd) {
  std::uint32_t mark = kEngineMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return Error(std::string("mark engine socket: ") + std::strerror(errno));
  return okStatus();
}

}  // namespace quillon::net
