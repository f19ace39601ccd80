/*
 * Serves the stored prefix first, then hands reads to the inner stream.
 */
#include "core/stream/prefixed_stream.h"

#include <cstring>

namespace quillon::core {

asio::awaitable<IoResult> PrefixedStream::readSome(asio::mutable_buffer buffer) {
  if (used_ < prefix_.size()) {
    // A 10-byte prefix read through a 4-byte buffer comes out as 4, 4 and 2; the last read does
    // not wait for inner data to fill up.
    std::size_t n = std::min(buffer.size(), prefix_.size() - used_);
    std::memcpy(buffer.data(), prefix_.data() + used_, n);
    used_ += n;
    if (used_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      used_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->readSome(buffer);
}

StreamPtr withPrefix(std::vector<unsigned char> prefix, StreamPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixedStream>(std::move(prefix), std::move(inner));
}

}  // namespace quillon::core
