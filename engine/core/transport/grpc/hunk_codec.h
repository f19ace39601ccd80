#pragma once
// The messages of the gun tunnel inside a gRPC stream: each gRPC message is a 5-byte prefix
// (compressed flag, big-endian length) and a protobuf Hunk { bytes data = 1 } or MultiHunk
// { repeated bytes data = 1 }. Both decode alike: the data fields in order, other fields
// skipped. Free of coroutines, so that fuzz targets link it alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace quillon::core::grpc {

// What one message may hold; beyond it the peer is not speaking the tunnel (or lying).
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
inline constexpr std::size_t kMessagePrefix = 5;

// Appends one message carrying `data` as a Hunk (an empty write is a zero-length message).
void appendHunk(std::vector<unsigned char>& out, std::span<const unsigned char> data);
// Appends one message carrying the non-empty `pieces` as a MultiHunk.
void appendMultiHunk(std::vector<unsigned char>& out, std::span<const std::span<const unsigned char>> pieces);

struct DecodeStep {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // data bytes written to the output
};

// Turns a stream of messages, cut anywhere, back into the tunnelled bytes.
class HunkDecoder {
 public:
  // Decodes from `in` into `out` until the input is used up or `out` is full.
  Result<DecodeStep> decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  // Between two messages, where the stream may end cleanly.
  bool atBoundary() const { return state_ == State::prefix && prefixHave_ == 0; }

 private:
  enum class State { prefix, tag, length, data, skip, skipVarint };
  // Starts the next field, or the next message when this one is done.
  void nextField() { state_ = messageLeft_ == 0 ? State::prefix : State::tag; }

  State state_ = State::prefix;
  unsigned char prefix_[kMessagePrefix] = {};
  std::size_t prefixHave_ = 0;
  std::uint64_t messageLeft_ = 0;
  std::uint64_t varint_ = 0;
  unsigned varintShift_ = 0;
  std::uint64_t field_ = 0;
  std::uint64_t fieldLeft_ = 0;
};

}  // namespace quillon::core::grpc
