#include "fake_secure_stream.h"

#include <boost/asio/error.hpp>
#include <cstring>

namespace quillon::core::vision::test {

std::size_t FakeSecureStream::takePlain(asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), plain_.size() - plainAt_);
  std::memcpy(buffer.data(), plain_.data() + plainAt_, n);
  plainAt_ += n;
  return n;
}

asio::awaitable<IoResult> FakeSecureStream::readSome(asio::mutable_buffer buffer) {
  for (;;) {
    if (plainAt_ < plain_.size()) co_return IoResult{{}, takePlain(buffer)};
    if (rawReads_) {
      if (!wire_.empty()) {
        std::size_t n = std::min(buffer.size(), wire_.size());
        std::memcpy(buffer.data(), wire_.data(), n);
        wire_.erase(wire_.begin(), wire_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{{}, n};
      }
      co_return co_await below_->readSome(buffer);
    }
    if (wire_.size() >= 3) {
      if (wire_[0] != kRecord) co_return IoResult{asio::error::invalid_argument, 0};
      std::size_t size = (std::size_t(wire_[1]) << 8) | wire_[2];
      if (wire_.size() >= 3 + size) {
        plain_.assign(wire_.begin() + 3, wire_.begin() + 3 + static_cast<std::ptrdiff_t>(size));
        plainAt_ = 0;
        wire_.erase(wire_.begin(), wire_.begin() + 3 + static_cast<std::ptrdiff_t>(size));
        ++recordsRead;
        continue;
      }
    }
    unsigned char chunk[4096];
    auto r = co_await below_->readSome(asio::buffer(chunk));
    wire_.insert(wire_.end(), chunk, chunk + r.bytes);
    if (r.ec) co_return IoResult{r.ec, 0};
  }
}

asio::awaitable<IoResult> FakeSecureStream::writeSome(asio::const_buffer buffer) {
  if (rawWrites_) co_return co_await below_->writeSome(buffer);
  std::size_t n = std::min<std::size_t>(buffer.size(), 16384);
  std::vector<unsigned char> body(static_cast<const unsigned char*>(buffer.data()),
                                  static_cast<const unsigned char*>(buffer.data()) + n);
  auto w = co_await writeAll(*below_, asio::buffer(recordOf(body)));
  co_return IoResult{w.ec, w.ec ? 0 : n};
}

asio::awaitable<error_code> FakeSecureStream::shutdownWrite() {
  if (!rawWrites_) {
    const unsigned char alert[] = {kCloseNotify, 0, 0};
    auto w = co_await writeAll(*below_, asio::buffer(alert));
    if (w.ec) co_return w.ec;
  }
  co_return co_await below_->shutdownWrite();
}

asio::awaitable<error_code> FakeSecureStream::switchWritesToRaw() {
  rawWrites_ = true;
  ++writeSwitches;
  co_return error_code{};
}

void FakeSecureStream::switchReadsToRaw() {
  rawReads_ = true;
  ++readSwitches;
}

std::vector<unsigned char> recordOf(const std::vector<unsigned char>& body) {
  std::vector<unsigned char> r{kRecord, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

asio::awaitable<std::vector<unsigned char>> readRecord(Stream& far) {
  unsigned char head[3];
  auto r = co_await readExactly(far, asio::buffer(head));
  if (r.ec || head[0] != kRecord) co_return std::vector<unsigned char>{};
  std::vector<unsigned char> body((std::size_t(head[1]) << 8) | head[2]);
  r = co_await readExactly(far, asio::buffer(body));
  co_return body;
}

asio::awaitable<void> writeRecord(Stream& far, const std::vector<unsigned char>& body) {
  co_await writeAll(far, asio::buffer(recordOf(body)));
}

}  // namespace quillon::core::vision::test
