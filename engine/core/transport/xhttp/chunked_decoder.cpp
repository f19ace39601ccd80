/*
 * Strips HTTP chunk framing with a state machine whose position, partial size and line counts live
 * in the object, so the input may be split at any byte between calls. A pass of the loop handles
 * one framing byte or copies a run of body bytes. The caller must advance its input by consumed
 * even when produced is 0, and is finished once done() is true.
 */
#include "core/transport/xhttp/chunked_decoder.h"

#include <algorithm>
#include <cstring>

namespace quillon::core::xhttp {

namespace {
constexpr std::size_t kMaxSizeDigits = 15;     // chunks below 2^60 bytes
constexpr std::size_t kMaxLine = 4096;          // an extension or one trailer line
constexpr std::size_t kMaxTrailers = 16 * 1024;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<ChunkedDecoder::Step> ChunkedDecoder::decode(std::span<const unsigned char> in, std::span<unsigned char> out) {
  Step step;
  auto bad = [] { return Error("malformed chunked HTTP body"); };
  while (step.consumed < in.size() && state_ != State::done) {
    unsigned char c = in[step.consumed];
    switch (state_) {
      case State::size: {
        int v = hexValue(c);
        if (v >= 0) {
          if (++digits_ > kMaxSizeDigits) return bad();
          // The size grows digit by digit: "1a" gives 1, then 1 * 16 + 10 = 26. Leading zeros
          // count toward the digit limit, which keeps the value from overflowing 64 bits.
          remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
        } else if (digits_ == 0) {
          return bad();
        } else if (c == '\r') {
          state_ = State::sizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::extension;
          lineLength_ = 0;
        } else {
          return bad();
        }
        ++step.consumed;
        break;
      }
      case State::extension:
        if (c == '\r') state_ = State::sizeLf;
        else if (c == '\n' || ++lineLength_ > kMaxLine) return bad();
        ++step.consumed;
        break;
      case State::sizeLf:
        if (c != '\n') return bad();
        ++step.consumed;
        digits_ = 0;
        if (remaining_ == 0) {
          state_ = State::trailer;
          lineLength_ = 0;
        } else {
          state_ = State::data;
        }
        break;
      case State::data: {
        // Full output stops here with the rest of the chunk unconsumed. When a chunk ends just as
        // the output fills, the state is already dataCr, so the framing after it is still read and
        // this same call can reach done.
        if (step.produced == out.size()) return step;
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, std::min(in.size() - step.consumed, out.size() - step.produced)));
        std::memcpy(out.data() + step.produced, in.data() + step.consumed, n);
        step.consumed += n;
        step.produced += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataCr;
        break;
      }
      case State::dataCr:
        if (c != '\r') return bad();
        state_ = State::dataLf;
        ++step.consumed;
        break;
      case State::dataLf:
        if (c != '\n') return bad();
        state_ = State::size;
        ++step.consumed;
        break;
      case State::trailer:
        // Trailers are read and dropped; an empty line ends the body.
        if (c == '\r') state_ = State::trailerLf;
        else if (c == '\n' || ++lineLength_ > kMaxLine || ++trailerBytes_ > kMaxTrailers) return bad();
        ++step.consumed;
        break;
      case State::trailerLf:
        if (c != '\n') return bad();
        ++step.consumed;
        // lineLength_ is 0 here if the CR was the first byte of its line, which is the empty line
        // that ends the body.
        state_ = lineLength_ == 0 ? State::done : State::trailer;
        lineLength_ = 0;
        break;
      case State::done:
        break;
    }
  }
  return step;
}

}  // namespace quillon::core::xhttp
