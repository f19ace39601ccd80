#pragma once
// Where the request channel reads its bytes from.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>

namespace quillon::channel {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read into `into`; 0 at end of input or on a read error (both end the channel).
  virtual boost::asio::awaitable<std::size_t> readSome(std::span<char> into) = 0;
  // Makes a pending and every later read return 0, so reading ends as at end of input.
  virtual void close() = 0;
};

// Reads a file descriptor: asynchronously for pipes, sockets and terminals, with plain reads
// for a regular file (which the reactor cannot wait on).
std::unique_ptr<ByteSource> fdSource(boost::asio::any_io_executor executor, int fd);

}  // namespace quillon::channel
