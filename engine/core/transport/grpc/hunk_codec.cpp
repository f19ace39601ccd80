/*
 * Builds and parses the length-prefixed protobuf messages of the tunnel. The append functions
 * compute a message's length first, because the prefix precedes the body. The decoder is a state
 * machine that goes from prefix to tag, then to a length and data or to a skipped field, and back.
 * All its progress sits in members, so input may be split at any byte, and the same decoder must
 * see a stream's chunks in order.
 */
#include "core/transport/grpc/hunk_codec.h"

#include <algorithm>
#include <cstring>

namespace quillon::core::grpc {

namespace {

constexpr unsigned char kDataTag = 0x0A;  // field 1, length-delimited

// Must agree with appendVarint, as the prefix is computed from it: 127 takes one byte, 300 takes
// two.
std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the top bit marking that more follow: 300 becomes AC 02.
void appendVarint(std::vector<unsigned char>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

// The length goes out as four bytes, highest first, so it must fit 32 bits: 303 becomes 00 00 01
// 2F after the flag.
void appendPrefix(std::vector<unsigned char>& out, std::size_t length) {
  out.push_back(0);  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(length >> shift));
}

void appendField(std::vector<unsigned char>& out, std::span<const unsigned char> data) {
  out.push_back(kDataTag);
  appendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// For 300 bytes of data the prefix says 303: one tag byte, two length bytes and the data.
void appendHunk(std::vector<unsigned char>& out, std::span<const unsigned char> data) {
  // proto3 leaves an empty bytes field out, so an empty write is an empty message.
  appendPrefix(out, data.empty() ? 0 : 1 + varintSize(data.size()) + data.size());
  if (!data.empty()) appendField(out, data);
}

// Both passes leave out empty pieces by the same test; otherwise the prefix would disagree with
// the body.
void appendMultiHunk(std::vector<unsigned char>& out, std::span<const std::span<const unsigned char>> pieces) {
  std::size_t length = 0;
  for (const auto& p : pieces)
    if (!p.empty()) length += 1 + varintSize(p.size()) + p.size();
  appendPrefix(out, length);
  for (const auto& p : pieces)
    if (!p.empty()) appendField(out, p);
}

Result<DecodeStep> HunkDecoder::decode(std::span<const unsigned char> in, std::span<unsigned char> out) {
  DecodeStep step;
  while (step.consumed < in.size()) {
    const unsigned char* at = in.data() + step.consumed;
    std::size_t avail = in.size() - step.consumed;
    switch (state_) {
      case State::prefix: {
        std::size_t n = std::min(avail, kMessagePrefix - prefixHave_);
        std::memcpy(prefix_ + prefixHave_, at, n);
        prefixHave_ += n;
        step.consumed += n;
        // The input ran out inside the prefix; the bytes kept in prefix_ are completed by the next
        // call.
        if (prefixHave_ < kMessagePrefix) break;
        prefixHave_ = 0;
        if (prefix_[0] != 0) return Error("grpc: compressed messages are not part of the tunnel");
        messageLeft_ = (std::uint64_t(prefix_[1]) << 24) | (std::uint64_t(prefix_[2]) << 16) |
                       (std::uint64_t(prefix_[3]) << 8) | prefix_[4];
        if (messageLeft_ > kMaxMessage) return Error("grpc: message too large");
        varint_ = 0;
        varintShift_ = 0;
        // A zero-length message has no fields, so this goes straight back to waiting for a prefix.
        nextField();
        break;
      }
      case State::tag:
      case State::length:
      case State::skipVarint: {
        unsigned char b = *at;
        ++step.consumed;
        // Cannot wrap: these three states are entered only while the message has at least one byte
        // left.
        --messageLeft_;
        // Ten bytes are accepted, the last at shift 63; an eleventh would shift by 70, which is
        // undefined for a 64-bit value.
        if (varintShift_ >= 64) return Error("grpc: malformed varint in a message");
        varint_ |= std::uint64_t(b & 0x7F) << varintShift_;
        varintShift_ += 7;
        bool more = b & 0x80;
        if (more && messageLeft_ == 0) return Error("grpc: field cut off at the end of a message");
        if (more) break;
        std::uint64_t value = varint_;
        varint_ = 0;
        varintShift_ = 0;
        if (state_ == State::skipVarint) {
          nextField();
        } else if (state_ == State::tag) {
          // The low three bits are the wire type and the rest the field number: 0x0A gives field
          // 1, type 2.
          field_ = value >> 3;
          unsigned wireType = value & 7;
          if (field_ == 0) return Error("grpc: field number zero in a message");
          if (wireType == 0) {
            state_ = State::skipVarint;
          } else if (wireType == 2) {
            state_ = State::length;
          } else if (wireType == 1 || wireType == 5) {
            fieldLeft_ = wireType == 1 ? 8 : 4;
            state_ = State::skip;
          } else {
            return Error("grpc: unsupported wire type in a message");
          }
          // Only the fixed-width types have set fieldLeft_ by now; for the others it still holds
          // an older field's count.
          if (state_ != State::length && state_ != State::skipVarint && fieldLeft_ > messageLeft_)
            return Error("grpc: field cut off at the end of a message");
          if (messageLeft_ == 0) return Error("grpc: field cut off at the end of a message");
        } else {
          // Keeps fieldLeft_ within messageLeft_, so the subtractions in the data and skip states
          // cannot wrap.
          if (value > messageLeft_) return Error("grpc: field longer than its message");
          fieldLeft_ = value;
          state_ = field_ == 1 ? State::data : State::skip;
          // An empty field is finished here; left in the data state, a message ending with it
          // would not count as a boundary.
          if (fieldLeft_ == 0) nextField();
        }
        break;
      }
      case State::data: {
        std::size_t room = out.size() - step.produced;
        // A full output stops decoding only when data is next. The state and the unread input stay
        // as they are, so the next call resumes at this byte.
        if (room == 0) return step;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({fieldLeft_, avail, room}));
        std::memcpy(out.data() + step.produced, at, n);
        step.produced += n;
        step.consumed += n;
        fieldLeft_ -= n;
        messageLeft_ -= n;
        if (fieldLeft_ == 0) nextField();
        break;
      }
      case State::skip: {
        // Skipped bytes need no output room, so unknown fields are passed over even when the
        // output is full.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fieldLeft_, avail));
        step.consumed += n;
        fieldLeft_ -= n;
        messageLeft_ -= n;
        if (fieldLeft_ == 0) nextField();
        break;
      }
    }
  }
  return step;
}

}  // namespace quillon::core::grpc
