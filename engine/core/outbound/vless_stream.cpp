/*
 * Wraps a transport so that callers see only payload while the request and response headers pass
 * underneath. The request goes out once, by the first writeSome, flushHeader or shutdownWrite,
 * whichever gets requestMu_ first; after that, writes go straight to the transport. On the way
 * back, the first readSome strips the response header and parks surplus payload in pending_, which
 * is emptied before the transport is read again.
 */
#include "core/outbound/vless_stream.h"

#include <boost/asio/error.hpp>
#include <cstring>

#include "core/outbound/vless_header.h"
#include "core/stream/core_error.h"

namespace quillon::core {

namespace {
constexpr std::size_t kFirstWriteLimit = 64 * 1024;
}

asio::awaitable<IoResult> VlessStream::writeSome(asio::const_buffer buffer) {
  if (requestSent_) co_return co_await transport_->writeSome(buffer);
  auto lock = co_await requestMu_.lock();
  // Checked again because another coroutine may have sent the header while this one waited for the
  // lock.
  if (requestSent_) {
    lock.release();
    co_return co_await transport_->writeSome(buffer);
  }
  // Header and first payload in one write: a server with fallbacks decides on its first read.
  std::size_t n = std::min(buffer.size(), kFirstWriteLimit);
  std::vector<unsigned char> first = request_;
  auto* p = static_cast<const unsigned char*>(buffer.data());
  first.insert(first.end(), p, p + n);
  auto w = co_await writeAll(*transport_, asio::buffer(first));
  // Set even when the write failed: part of the header may be out, and a second copy would corrupt
  // the stream.
  requestSent_ = true;
  if (w.ec) co_return IoResult{w.ec, 0};
  // Counts payload only, not the header. Of 100000 bytes, 65536 go out here and the caller still
  // has 34464 to write.
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> VlessStream::flushHeader() {
  if (requestSent_) co_return error_code{};
  auto lock = co_await requestMu_.lock();
  if (requestSent_) co_return error_code{};
  auto w = co_await writeAll(*transport_, asio::buffer(request_));
  requestSent_ = true;
  co_return w.ec;
}

asio::awaitable<error_code> VlessStream::shutdownWrite() {
  // The server must see the request before the end of the uplink.
  if (auto ec = co_await flushHeader()) co_return ec;
  co_return co_await transport_->shutdownWrite();
}

asio::awaitable<IoResult> VlessStream::readSome(asio::mutable_buffer buffer) {
  if (!responseRead_) {
    std::vector<unsigned char> head;
    unsigned char chunk[512];
    for (;;) {
      auto r = co_await transport_->readSome(asio::buffer(chunk));
      // Added before r.ec is looked at, so bytes that arrive together with an error still count.
      head.insert(head.end(), chunk, chunk + r.bytes);
      auto parsed = parseVlessResponse(head);
      if (parsed.state == VlessResponse::State::invalid) co_return IoResult{make_error_code(CoreErrc::badVlessResponse), 0};
      if (parsed.state == VlessResponse::State::complete) {
        responseRead_ = true;
        // With a headerSize of 2 and 50 bytes read, 48 are kept for the caller.
        pending_.assign(head.begin() + static_cast<std::ptrdiff_t>(parsed.headerSize), head.end());
        break;
      }
      // An end inside the header is a bad response; an end before any byte is passed on as plain
      // eof below.
      if (r.ec == asio::error::eof && !head.empty()) co_return IoResult{make_error_code(CoreErrc::badVlessResponse), 0};
      if (r.ec) co_return IoResult{r.ec, 0};
    }
  }
  if (pendingAt_ < pending_.size()) {
    std::size_t n = std::min(buffer.size(), pending_.size() - pendingAt_);
    std::memcpy(buffer.data(), pending_.data() + pendingAt_, n);
    pendingAt_ += n;
    if (pendingAt_ == pending_.size()) {
      pending_.clear();
      pendingAt_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await transport_->readSome(buffer);
}

}  // namespace quillon::core
