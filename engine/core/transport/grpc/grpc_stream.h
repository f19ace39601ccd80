#pragma once
// One proxied connection as one gRPC call: writes become tunnel messages on the request
// stream, reads are the data of the server's messages; half close ends the request
// (END_STREAM). The response head and the trailers are checked, so a server that is not the
// tunnel, or a call that failed, ends reads with an error instead of a clean end.

#include <vector>

#include "core/stream/stream.h"
#include "core/transport/grpc/hunk_codec.h"
#include "core/transport/h2/h2_connection.h"

namespace quillon::core::grpc {

class GrpcStream final : public Stream {
 public:
  GrpcStream(h2::RequestStreamPtr call, bool multiMode) : call_(std::move(call)), multiMode_(multiMode) {}
  ~GrpcStream() override { call_->close(); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override;
  asio::awaitable<error_code> shutdownWrite() override;
  void close() override { call_->close(); }

 private:
  asio::awaitable<error_code> checkHead();
  error_code endOfCall() const;

  h2::RequestStreamPtr call_;
  bool multiMode_;
  bool headChecked_ = false;
  HunkDecoder decoder_;
  std::vector<unsigned char> raw_;  // read from the call, not yet decoded: [rawHead_, rawEnd_)
  std::size_t rawHead_ = 0, rawEnd_ = 0;
  bool callEnded_ = false;
  std::vector<unsigned char> frame_;
};

}  // namespace quillon::core::grpc
