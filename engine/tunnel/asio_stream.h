/*
 * Each read or write picks one buffer, wraps the stream's coroutine in a lambda and gives it to
 * run, which starts it on the adapter's executor and turns its IoResult into the error code and
 * byte count that an Asio completion token expects. Asio's usual rules hold for callers: their
 * buffers must stay valid until the handler is called, and an operation may move fewer bytes than
 * asked for.
 */
#pragma once
// Lets Asio's TLS and Beast's HTTP run over a connection of the proxy core (one opened through
// an outbound), whose streams are coroutines rather than completion-handler operations.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <type_traits>

#include "core/stream/stream.h"

namespace quillon::tunnel {

class AsioStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AsioStream;

  AsioStream(executor_type executor, core::StreamPtr stream)
      : executor_(std::move(executor)), stream_(std::move(stream)) {}

  executor_type get_executor() const noexcept { return executor_; }
  // A TLS stream on top asks its next layer for the lowest one; the chain ends here, so this
  // returns itself.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const core::StreamPtr& stream() const { return stream_; }
  // Aborts every pending operation, from any thread.
  void close() { stream_->close(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = firstOf(buffers);
    return run(token, [s = stream_, first]() -> boost::asio::awaitable<core::IoResult> {
      co_return co_await s->readSome(first);
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first = firstOf(buffers);
    return run(token, [s = stream_, first]() -> boost::asio::awaitable<core::IoResult> {
      co_return co_await s->writeSome(first);
    });
  }

 private:
  // Like Asio's own streams, one operation uses the first non-empty buffer of the sequence.
  template <class Buffers>
  static auto firstOf(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
    // For buffers of 0, 5 and 9 bytes the 5-byte one is used, and the rest is left to the caller's
    // next call. If all are empty, a zero-length buffer goes to the stream.
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::buffer_size(*it) != 0) return Buffer(*it);
    return Buffer();
  }

  template <class Token, class Operation>
  auto run(Token& token, Operation operation) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Operation op) {
          // The wrapper below hides the handler's own executor, so it is looked up here and bound
          // again; a handler without one gets executor_.
          auto resumeOn = boost::asio::get_associated_executor(handler, executor_);
          boost::asio::co_spawn(
              executor_, op(),
              boost::asio::bind_executor(resumeOn, [h = std::move(handler)](std::exception_ptr failure,
                                                                            core::IoResult result) mutable {
                // A coroutine that threw has no usable result, so the handler gets
                // operation_aborted and no bytes instead of an exception.
                if (failure) result = core::IoResult{boost::asio::error::operation_aborted, 0};
                std::move(h)(result.ec, result.bytes);
              }));
        },
        token, std::move(operation));
  }

  executor_type executor_;
  core::StreamPtr stream_;
};

}  // namespace quillon::tunnel
