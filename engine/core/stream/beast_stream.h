#pragma once
// A Stream in the shape Beast and Asio's composed operations expect (AsyncReadStream and
// AsyncWriteStream), so an HTTP client runs over a connection opened through the core.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/stream/stream.h"

namespace quillon::core {

class BeastStream {
 public:
  using executor_type = asio::any_io_executor;

  BeastStream(StreamPtr stream, executor_type executor) : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const noexcept { return executor_; }
  // Asio's TLS stream asks for the bottom of a layered stream; this one is its own.
  using lowest_layer_type = BeastStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const StreamPtr& stream() const { return stream_; }
  void close() { stream_->close(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start(first<asio::mutable_buffer>(buffers), std::forward<Token>(token), &Stream::readSome);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return start(first<asio::const_buffer>(buffers), std::forward<Token>(token), &Stream::writeSome);
  }

 private:
  // Stream operations take one buffer: the first non-empty one of the sequence.
  template <class Buffer, class Sequence>
  static Buffer first(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer(*it).size() > 0) return Buffer(*it);
    return Buffer();
  }

  // Composed operations issue zero-byte operations only to defer a completion (Asio's TLS
  // does); they complete as a socket's do, without asking the stream, whatever its state.
  static asio::awaitable<IoResult> nothingToDo() { co_return IoResult{}; }

  template <class Buffer, class Token, class Op>
  auto start(Buffer buffer, Token&& token, Op op) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffer, op](auto handler) {
          auto stream = stream_;
          asio::co_spawn(executor_, buffer.size() == 0 ? nothingToDo() : ((*stream).*op)(buffer),
                         [handler = std::move(handler), stream](std::exception_ptr e, IoResult r) mutable {
                           if (e) r = IoResult{asio::error::fault, 0};
                           std::move(handler)(r.ec, r.bytes);
                         });
        },
        token);
  }

  StreamPtr stream_;
  executor_type executor_;
};

}  // namespace quillon::core
