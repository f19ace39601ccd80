#include "core/stream/pipe.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/waiter.h"

namespace quillon::core {

// One direction of the pipe.
struct PipeEnd::Channel {
  explicit Channel(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::size_t capacity;
  std::vector<unsigned char> data;  // bytes [head, data.size()) are unread
  std::size_t head = 0;
  error_code writerEnd;  // set once the writer finished: eof or its reason
  bool writerClosed = false;  // the writing end was closed: its own pending write aborts
  bool readerClosed = false;  // the reading end was closed: writes fail, its read aborts
  Waiter reader;
  Waiter writer;

  std::size_t buffered() const { return data.size() - head; }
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
        std::size_t n = std::min(buffer.size(), ch.buffered());
        std::memcpy(buffer.data(), ch.data.data() + ch.head, n);
        ch.head += n;
        if (ch.head == ch.data.size()) {
          ch.data.clear();
          ch.head = 0;
        }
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
        std::size_t n = std::min(buffer.size(), ch.capacity - ch.buffered());
        auto* p = static_cast<const unsigned char*>(buffer.data());
        ch.data.insert(ch.data.end(), p, p + n);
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
    in_->data.clear();
    in_->head = 0;
    inReader = std::move(in_->reader);
    inWriter = std::move(in_->writer);
  }
  std::move(outReader).resume();
  std::move(outWriter).resume();
  std::move(inReader).resume();
  std::move(inWriter).resume();
}

}  // namespace quillon::core
