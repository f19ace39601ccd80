/*
 * Times one upload through an instance. The clock covers the dial, the length, the data and the
 * wait for the sink's byte, so data still buffered along the way counts too.
 */
#include "core_send.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/dial.h"

namespace quillon::core::bench {

namespace asio = boost::asio;

asio::awaitable<double> sendThroughCore(InstancePtr instance, std::string target, std::size_t bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto s = co_await dial(instance, "proxy", target);
  if (!s) {
    std::fprintf(stderr, "core: %s\n", s.error().text().c_str());
    std::abort();
  }
  // Sent in host byte order; the sink receives it straight into an integer of its own.
  std::uint64_t length = bytes;
  co_await writeAll(**s, asio::buffer(&length, 8));
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    // The last chunk is cut to what remains: 600 KiB goes out as 256, 256 and 88 KiB.
    std::size_t n = std::min(left, chunk.size());
    auto w = co_await writeAll(**s, asio::buffer(chunk.data(), n));
    if (w.ec) std::abort();
    left -= n;
  }
  char done;
  auto r = co_await (*s)->readSome(asio::buffer(&done, 1));
  if (r.bytes != 1) std::fprintf(stderr, "core: no answer from the sink\n");
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (*s)->close();
  co_return t;
}

}  // namespace quillon::core::bench
