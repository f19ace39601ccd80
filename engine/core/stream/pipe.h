#pragma once
// Two connected in-memory streams: what one end writes, the other reads. A connection that the
// core itself opens (dial by tag) is handed to an outbound as one end of a pipe while the caller
// keeps the other, so it takes the same path as every tunnelled connection.
//
// Safe across threads and executors: each end may be used from its own executor.

#include <memory>
#include <utility>

#include "core/stream/stream.h"

namespace quillon::core {

class PipeEnd;

struct PipePair {
  std::shared_ptr<PipeEnd> near;
  std::shared_ptr<PipeEnd> far;
};

// `capacity` bounds the bytes buffered in each direction; a writer waits when it is full.
PipePair makePipe(std::size_t capacity = 256 * 1024);

class PipeEnd final : public Stream {
 public:
  struct Channel;
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);
  ~PipeEnd() override;

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override;
  // Closes this end; the other end reads what was buffered, then `reason` instead of eof.
  void closeWithError(error_code reason);
  void abort(error_code reason) override { closeWithError(reason); }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace quillon::core
