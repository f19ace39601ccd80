/*
 * Repeats a stream's partial reads or writes until a whole buffer has been moved or a call fails.
 */
#include "core/stream/stream.h"

namespace quillon::core {

asio::awaitable<IoResult> writeAll(Stream& stream, asio::const_buffer buffer) {
  std::size_t done = 0;
  while (buffer.size() > 0) {
    auto r = co_await stream.writeSome(buffer);
    // Added before the error check, so bytes moved by a failing call are still reported.
    done += r.bytes;
    if (r.ec) co_return IoResult{r.ec, done};
    buffer += r.bytes;
  }
  co_return IoResult{{}, done};
}

asio::awaitable<IoResult> readExactly(Stream& stream, asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (buffer.size() > 0) {
    auto r = co_await stream.readSome(buffer);
    done += r.bytes;
    if (r.ec) co_return IoResult{r.ec, done};
    buffer += r.bytes;
  }
  co_return IoResult{{}, done};
}

}  // namespace quillon::core
