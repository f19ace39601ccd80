#pragma once
// Bulk data both ways through a stream that ends at an echo server: pseudo-random bytes go up
// while the echo comes down, and every byte is checked in order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <vector>

#include "core/stream/stream.h"

namespace quillon::core::test {

inline unsigned char bulkByteAt(std::size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }

// True when all `total` bytes came back in order and all were written.
inline asio::awaitable<bool> exchangeWithEcho(StreamPtr s, std::size_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto written = std::make_shared<bool>(false);
  asio::co_spawn(ex, [s, total, written]() -> asio::awaitable<void> {
    std::vector<unsigned char> chunk(48 * 1024);
    for (std::size_t at = 0; at < total;) {
      std::size_t n = std::min(chunk.size(), total - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = bulkByteAt(at + i);
      auto w = co_await writeAll(*s, asio::buffer(chunk.data(), n));
      if (w.ec) co_return;
      at += n;
    }
    *written = true;
  }, asio::detached);
  std::vector<unsigned char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await s->readSome(asio::buffer(buf));
    for (std::size_t i = 0; i < r.bytes; ++i)
      if (buf[i] != bulkByteAt(got + i)) co_return false;
    got += r.bytes;
    if (r.ec) break;
  }
  co_return got == total && *written;
}

}  // namespace quillon::core::test
