/*
 * Strips Vision padding from a byte stream delivered in arbitrary pieces. feed loops over the
 * states, and whatever it is collecting keeps its progress in members, so a call may stop at any
 * byte and the next one resumes there. A complete block goes through finishBlock, which either
 * rearms the header state or settles in over, where input is copied unchanged. midBlock judges
 * from the same members whether an end of stream would cut a block.
 */
#include "core/outbound/vision/unpadder.h"

#include <algorithm>

namespace quillon::core::vision {

bool Unpadder::midBlock() const {
  switch (state_) {
    case State::userId: return userIdSeen_ > 0;
    // After a continue block, zero header bytes is a proper boundary; right after the user id it
    // is not, because the id announces a block.
    case State::header: return headerSeen_ > 0 || firstHeader_;
    case State::content:
    case State::padding: return true;
    case State::over: return false;
  }
  return false;
}

void Unpadder::finishBlock() {
  if (command_ == Command::paddingContinue) {
    state_ = State::header;
    headerSeen_ = 0;
  } else {
    state_ = State::over;
    endCommand_ = command_;
  }
}

void Unpadder::feed(std::span<const unsigned char> in, std::vector<unsigned char>& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::userId: {
        std::size_t n = std::min(in.size(), kUserIdSize - userIdSeen_);
        // On a mismatch `in` is left unconsumed, so the next turn of the loop copies it in state
        // over, behind the id bytes swallowed by earlier calls. Those bytes matched, so userId_
        // can supply them.
        if (!std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), userId_.begin() + static_cast<std::ptrdiff_t>(userIdSeen_))) {
          // Not padded at all: what was held back as a possible user id is data.
          out.insert(out.end(), userId_.begin(), userId_.begin() + static_cast<std::ptrdiff_t>(userIdSeen_));
          state_ = State::over;
          endCommand_ = Command::paddingEnd;
          break;
        }
        userIdSeen_ += n;
        in = in.subspan(n);
        if (userIdSeen_ == kUserIdSize) {
          state_ = State::header;
          firstHeader_ = true;
        }
        break;
      }
      case State::header: {
        std::size_t n = std::min(in.size(), kBlockHeaderSize - headerSeen_);
        std::copy_n(in.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(headerSeen_));
        headerSeen_ += n;
        in = in.subspan(n);
        if (headerSeen_ < kBlockHeaderSize) break;
        firstHeader_ = false;
        // Any command other than continue ends padding, as the peer reads it.
        command_ = header_[0] == 0 ? Command::paddingContinue
                   : header_[0] == 2 ? Command::paddingDirect : Command::paddingEnd;
        // Lengths are big-endian: 0x01 0x2C gives 300.
        content_ = (std::size_t(header_[1]) << 8) | header_[2];
        padding_ = (std::size_t(header_[3]) << 8) | header_[4];
        state_ = State::content;
        // An empty block must finish here: if the input ends with its header, no further turn
        // would run and midBlock would stay true.
        if (content_ == 0 && padding_ == 0) finishBlock();
        break;
      }
      case State::content: {
        if (content_ > 0) {
          std::size_t n = std::min(in.size(), content_);
          out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
          content_ -= n;
          in = in.subspan(n);
        }
        if (content_ == 0) {
          state_ = State::padding;
          if (padding_ == 0) finishBlock();
        }
        break;
      }
      case State::padding: {
        std::size_t n = std::min(in.size(), padding_);
        padding_ -= n;
        in = in.subspan(n);
        if (padding_ == 0) finishBlock();
        break;
      }
      case State::over:
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
  }
}

}  // namespace quillon::core::vision
