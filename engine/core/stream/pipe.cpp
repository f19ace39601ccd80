#include "core/stream/pipe.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/waiter.h"

namespace quillon::core {

// One direction of the pipe: a ring of `capacity` bytes, taken when the first byte is written
// and given back when the reader goes, so an idle pipe holds no buffer and a busy one never
// grows or moves its bytes.
struct PipeEnd::Channel {
  explicit Channel(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::size_t capacity;
  std::unique_ptr<unsigned char[]> ring;
  std::size_t start = 0;  // the oldest unread byte
  std::size_t size = 0;   // unread bytes from `start` on, wrapping at `capacity`
  error_code writerEnd;  // set once the writer finished: eof or its reason
  bool writerClosed = false;  // the writing end was closed: its own pending write aborts
  bool readerClosed = false;  // the reading end was closed: writes fail, its read aborts
  Waiter reader;
  Waiter writer;

  std::size_t buffered() const { return size; }

  // Takes up to `n` bytes from `p` in; returns how many fit.
  std::size_t put(const unsigned char* p, std::size_t n) {
    n = std::min(n, capacity - size);
    if (n == 0) return 0;
    if (!ring) ring.reset(new unsigned char[capacity]);
    std::size_t at = (start + size) % capacity;
    std::size_t first = std::min(n, capacity - at);
    std::memcpy(ring.get() + at, p, first);
    std::memcpy(ring.get(), p + first, n - first);
    size += n;
    return n;
  }

  // Gives up to `n` unread bytes out to `p`; returns how many.
  std::size_t take(unsigned char* p, std::size_t n) {
    n = std::min(n, size);
    std::size_t first = std::min(n, capacity - start);
    std::memcpy(p, ring.get() + start, first);
    std::memcpy(p + first, ring.get(), n - first);
    size -= n;
    start = size == 0 ? 0 : (start + n) % capacity;
    return n;
  }

  void drop() {
    ring.reset();
    start = size = 0;
  }
};

namespace {

using Channel = PipeEnd::Channel;

template <class Ready>
asio::awaitable<void> waitUntil(Channel& ch, Waiter Channel::*slot, Ready ready) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&ch, slot, ready](auto handler) {
        Waiter w = Waiter::of(std::move(handler));
        {
          std::lock_guard hold(ch.mu);
          if (!ready()) {
            ch.*slot = std::move(w);
            return;
          }
        }
        std::move(w).resume();
      },
      asio::use_awaitable);
}

}  // namespace

PipePair makePipe(std::size_t capacity) {
  auto ab = std::make_shared<Channel>(capacity);
  auto ba = std::make_shared<Channel>(capacity);
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

PipeEnd::PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() { close(); }

asio::awaitable<IoResult> PipeEnd::readSome(asio::mutable_buffer buffer) {
  Channel& ch = *in_;
  for (;;) {
    Waiter writer;
    {
      std::lock_guard hold(ch.mu);
      if (ch.readerClosed) co_return IoResult{asio::error::operation_aborted, 0};
      if (buffer.size() == 0) co_return IoResult{{}, 0};  // never the end: see Stream::readSome
      if (ch.buffered() > 0) {
        std::size_t n = ch.take(static_cast<unsigned char*>(buffer.data()), buffer.size());
        writer = std::move(ch.writer);
        std::move(writer).resume();
        co_return IoResult{{}, n};
      }
      if (ch.writerEnd) co_return IoResult{ch.writerEnd, 0};
    }
    co_await waitUntil(ch, &Channel::reader,
                       [&ch] { return ch.readerClosed || ch.buffered() > 0 || bool(ch.writerEnd); });
  }
}

asio::awaitable<IoResult> PipeEnd::writeSome(asio::const_buffer buffer) {
  Channel& ch = *out_;
  for (;;) {
    {
      std::lock_guard hold(ch.mu);
      if (ch.writerClosed) co_return IoResult{asio::error::operation_aborted, 0};
      if (ch.readerClosed) co_return IoResult{asio::error::broken_pipe, 0};
      if (ch.writerEnd) co_return IoResult{asio::error::shut_down, 0};
      if (buffer.size() == 0) co_return IoResult{{}, 0};
      if (ch.buffered() < ch.capacity) {
        std::size_t n = ch.put(static_cast<const unsigned char*>(buffer.data()), buffer.size());
        Waiter reader = std::move(ch.reader);
        std::move(reader).resume();
        co_return IoResult{{}, n};
      }
    }
    co_await waitUntil(ch, &Channel::writer, [&ch] {
      return ch.writerClosed || ch.readerClosed || bool(ch.writerEnd) || ch.buffered() < ch.capacity;
    });
  }
}

asio::awaitable<error_code> PipeEnd::shutdownWrite() {
  Channel& ch = *out_;
  Waiter reader;
  {
    std::lock_guard hold(ch.mu);
    if (!ch.writerEnd) ch.writerEnd = asio::error::eof;
    reader = std::move(ch.reader);
  }
  std::move(reader).resume();
  co_return error_code{};
}

void PipeEnd::close() { closeWithError(asio::error::eof); }

void PipeEnd::closeWithError(error_code reason) {
  Waiter outReader, outWriter, inReader, inWriter;
  {
    std::lock_guard hold(out_->mu);
    if (!out_->writerEnd) out_->writerEnd = reason;
    out_->writerClosed = true;
    outReader = std::move(out_->reader);
    outWriter = std::move(out_->writer);
  }
  {
    std::lock_guard hold(in_->mu);
    in_->readerClosed = true;
    in_->drop();
    inReader = std::move(in_->reader);
    inWriter = std::move(in_->writer);
  }
  std::move(outReader).resume();
  std::move(outWriter).resume();
  std::move(inReader).resume();
  std::move(inWriter).resume();
}

}  // namespace quillon::core
