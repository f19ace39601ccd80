#pragma once
// The receiving half of Vision while the peer pads: a byte-wise state machine over whatever
// pieces the reads deliver (a block, even its 5-byte header, may be split anywhere; one read
// may hold many blocks). Coroutine-free, so the fuzz target links it alone.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/outbound/vision/padding_block.h"

namespace quillon::core::vision {

class Unpadder {
 public:
  explicit Unpadder(const UserId& userId) : userId_(userId) {}

  // Consumes `in` whole: block content goes to `out`, padding is dropped. Bytes after the
  // final block, or a stream that does not open with the user id, go to `out` untouched.
  void feed(std::span<const unsigned char> in, std::vector<unsigned char>& out);

  // The final block (end or direct) is complete; nothing more is padded in this direction.
  bool over() const { return state_ == State::over; }
  // The command that ended padding; paddingEnd when the peer never padded.
  Command endCommand() const { return endCommand_; }
  // Part of a block (or of the leading user id) has arrived and the rest has not: an end of
  // stream now cuts the data.
  bool midBlock() const;

 private:
  enum class State { userId, header, content, padding, over };
  void finishBlock();

  UserId userId_;
  State state_ = State::userId;
  std::size_t userIdSeen_ = 0;
  std::array<unsigned char, kBlockHeaderSize> header_{};
  std::size_t headerSeen_ = 0;
  bool firstHeader_ = false;  // the user id came and the block it opens has not
  std::size_t content_ = 0;
  std::size_t padding_ = 0;
  Command command_ = Command::paddingContinue;
  Command endCommand_ = Command::paddingEnd;
};

}  // namespace quillon::core::vision
