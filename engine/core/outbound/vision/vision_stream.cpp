#include "core/outbound/vision/vision_stream.h"

#include <boost/asio/error.hpp>
#include <cstring>

#include "core/outbound/vision/vision_error.h"

namespace quillon::core::vision {

namespace {

constexpr std::size_t kReadBuffer = 16 * 1024;
// What one padded write takes of a larger one; the rest goes in the next writeSome.
constexpr std::size_t kMaxPaddedWrite = 32 * 1024;

}  // namespace

VisionStream::VisionStream(StreamPtr vless, RawAccess& raw, const UserId& userId, Testseed seed, RandomBelow random)
    : vless_(std::move(vless)), raw_(raw), writer_(state_, userId, seed, std::move(random)), unpadder_(userId),
      readBuffer_(kReadBuffer) {}

std::size_t VisionStream::takePending(asio::mutable_buffer buffer) {
  std::size_t n = std::min(buffer.size(), pending_.size() - pendingAt_);
  std::memcpy(buffer.data(), pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  return n;
}

asio::awaitable<IoResult> VisionStream::readSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  for (;;) {
    if (pendingAt_ < pending_.size()) co_return IoResult{{}, takePending(buffer)};
    if (pendingError_) co_return IoResult{std::exchange(pendingError_, {}), 0};
    if (unpadder_.over()) {
      auto r = co_await vless_->readSome(buffer);
      if (r.bytes > 0 && writer_.padding())
        filterTls(state_, {static_cast<const unsigned char*>(buffer.data()), r.bytes});
      co_return r;
    }
    auto r = co_await vless_->readSome(asio::buffer(readBuffer_));
    pending_.clear();
    pendingAt_ = 0;
    if (r.bytes > 0) {
      unpadder_.feed({readBuffer_.data(), r.bytes}, pending_);
      if (!pending_.empty() && writer_.padding()) filterTls(state_, pending_);
      if (unpadder_.over() && unpadder_.endCommand() == Command::paddingDirect && !readsDirect_) {
        // What the layer beneath has buffered past this block is inner TLS already.
        raw_.switchReadsToRaw();
        readsDirect_ = true;
      }
    }
    if (r.ec) {
      pendingError_ = r.ec == asio::error::eof && unpadder_.midBlock() ? make_error_code(VisionErrc::truncatedBlock) : r.ec;
    }
  }
}

asio::awaitable<IoResult> VisionStream::writeSome(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  if (!writer_.padding()) co_return co_await vless_->writeSome(buffer);
  auto lock = co_await writeMu_.lock();
  if (!writer_.padding()) {
    lock.release();
    co_return co_await vless_->writeSome(buffer);
  }
  std::span<const unsigned char> bytes{static_cast<const unsigned char*>(buffer.data()), buffer.size()};
  // Once the inner connection is known to be TLS, its records are padded whole.
  auto take = cutter_.take(bytes, kMaxPaddedWrite, state_.isTls);
  if (!take.ready.empty()) {
    if (auto ec = co_await sendPadded(take.ready)) co_return IoResult{ec, 0};
  }
  co_return IoResult{{}, take.consumed};
}

asio::awaitable<error_code> VisionStream::sendPadded(std::span<const unsigned char> bytes) {
  auto out = writer_.pad(bytes);
  auto w = co_await writeAll(*vless_, asio::buffer(out.bytes));
  if (w.ec) co_return w.ec;
  if (out.goDirect) {
    // The direct command went out inside the security layer; what follows goes beside it.
    if (auto ec = co_await raw_.switchWritesToRaw()) co_return ec;
    writesDirect_ = true;
  }
  co_return error_code{};
}

asio::awaitable<error_code> VisionStream::flushFirst() {
  if (writer_.started()) co_return error_code{};
  auto lock = co_await writeMu_.lock();
  if (writer_.started()) co_return error_code{};
  auto out = writer_.paddingOnly();
  auto w = co_await writeAll(*vless_, asio::buffer(out.bytes));
  co_return w.ec;
}

asio::awaitable<error_code> VisionStream::shutdownWrite() {
  // The server reads a Vision block right after the request header, even from a client that
  // had nothing to say.
  if (auto ec = co_await flushFirst()) co_return ec;
  auto held = cutter_.release();
  if (!held.empty()) {
    std::span<const unsigned char> rest(held);
    if (auto ec = co_await sendPadded(rest)) co_return ec;
  }
  co_return co_await vless_->shutdownWrite();
}

}  // namespace quillon::core::vision
