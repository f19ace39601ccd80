/*
 * Encodes the reply before taking the lock, then holds it until the whole line is out, since one
 * write() may accept only part.
 */
#include <unistd.h>

#include <cerrno>

#include "channel/reply_writer.h"

namespace quillon::channel {

void ReplyWriter::write(const Reply& reply) {
  std::string line = encodeReply(reply);
  std::lock_guard hold(lock_);
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quillon::channel
