/*
 * Carries a byte stream inside the messages of one gRPC call. The first read waits for the
 * response head and checks it; after that, reads move bytes from the call into raw_ and through
 * the decoder into the caller's buffer. Writes wrap the payload in frame_ and send that whole. The
 * two directions keep separate buffers, so one read and one write may overlap, but not two of a
 * kind.
 */
#include "core/transport/grpc/grpc_stream.h"

#include <boost/asio/error.hpp>

#include "core/transport/grpc/grpc_error.h"

namespace quillon::core::grpc {

namespace {

// One message per write, bounded so that one proxied connection cannot hold the shared
// connection for long.
constexpr std::size_t kMaxWrite = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

const std::string* find(const h2::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

asio::awaitable<error_code> GrpcStream::checkHead() {
  auto head = co_await call_->response();
  if (!head) co_return asio::error::connection_reset;
  const std::string* type = find(head->headers, "content-type");
  if (head->status != 200 || !type || !type->starts_with("application/grpc")) co_return GrpcErrc::notGrpc;
  // A call refused at once answers with its status in the head (trailers only).
  const std::string* status = find(head->headers, "grpc-status");
  if (status && *status != "0") co_return GrpcErrc::callFailed;
  headChecked_ = true;
  co_return error_code{};
}

error_code GrpcStream::endOfCall() const {
  // Tested before the status, so a cut message is reported as truncated even when the trailers
  // carry an error.
  if (!decoder_.atBoundary()) return GrpcErrc::truncated;
  const std::string* status = find(call_->trailers(), "grpc-status");
  if (status && *status != "0") return GrpcErrc::callFailed;
  return asio::error::eof;
}

asio::awaitable<IoResult> GrpcStream::readSome(asio::mutable_buffer buffer) {
  if (!headChecked_) {
    auto ec = co_await checkHead();
    if (ec) co_return IoResult{ec, 0};
  }
  // With no room the decoder would stop at the first data byte, and the loop would then read over
  // input not yet decoded.
  if (buffer.size() == 0) co_return IoResult{};
  if (raw_.empty()) raw_.resize(kReadChunk);
  for (;;) {
    if (rawHead_ < rawEnd_) {
      auto step = decoder_.decode(std::span<const unsigned char>(raw_.data() + rawHead_, rawEnd_ - rawHead_),
                                  std::span<unsigned char>(static_cast<unsigned char*>(buffer.data()), buffer.size()));
      if (!step) co_return IoResult{GrpcErrc::badMessage, 0};
      rawHead_ += step->consumed;
      // No output here means the input is used up, since the decoder stops early only on a full
      // buffer; the next read can refill raw_ from its start.
      if (step->produced > 0) co_return IoResult{{}, step->produced};
    }
    if (callEnded_) co_return IoResult{endOfCall(), 0};
    auto r = co_await call_->readSome(asio::buffer(raw_));
    rawHead_ = 0;
    rawEnd_ = r.bytes;
    // Remembered instead of returned, so that bytes arriving together with the end are decoded
    // first.
    if (r.ec == asio::error::eof) callEnded_ = true;
    else if (r.ec) co_return IoResult{r.ec, 0};
  }
}

asio::awaitable<IoResult> GrpcStream::writeSome(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  // A write of 100000 bytes sends 65536 and reports that count; the caller sends the other 34464
  // in a further call.
  std::size_t n = std::min(buffer.size(), kMaxWrite);
  std::span<const unsigned char> data(static_cast<const unsigned char*>(buffer.data()), n);
  frame_.clear();
  if (multiMode_) {
    std::span<const unsigned char> pieces[] = {data};
    appendMultiHunk(frame_, pieces);
  } else {
    appendHunk(frame_, data);
  }
  auto w = co_await writeAll(*call_, asio::buffer(frame_));
  if (w.ec) co_return IoResult{w.ec, 0};
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> GrpcStream::shutdownWrite() { return call_->shutdownWrite(); }

}  // namespace quillon::core::grpc
