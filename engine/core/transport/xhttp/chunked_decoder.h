#pragma once
// Incremental decoding of an HTTP/1.1 chunked body: bytes in as they arrive, body bytes out,
// and the end once the last chunk and its trailers have been seen.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace quillon::core::xhttp {

class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // body bytes written to `out`
  };

  // Consumes input until `out` is full, the input is used up, or the body ends.
  Result<Step> decode(std::span<const unsigned char> in, std::span<unsigned char> out);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size, extension, sizeLf, data, dataCr, dataLf, trailer, trailerLf, done };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  std::size_t digits_ = 0;
  std::size_t lineLength_ = 0;   // of the current extension or trailer line
  std::size_t trailerBytes_ = 0;
};

}  // namespace quillon::core::xhttp
