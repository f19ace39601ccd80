#pragma once
// Splits the input into lines. The buffer starts at 4096 bytes and doubles up to 2 MiB; a line
// that does not fit into it together with its line feed ends reading as end of input does.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "channel/byte_source.h"

namespace quillon::channel {

class LineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 4096;
  static constexpr std::size_t kMaxBuffer = 2 * 1024 * 1024;

  explicit LineReader(ByteSource& source) : source_(source), buffer_(kInitialBuffer) {}

  // The next line without its line feed (and without one carriage return before it); no value
  // once reading has ended.
  boost::asio::awaitable<std::optional<std::string>> next();

  // True when reading ended on a line longer than the buffer allows.
  bool overLong() const { return overLong_; }

 private:
  std::string take(std::size_t from, std::size_t to);

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool atEnd_ = false;
  bool overLong_ = false;
};

}  // namespace quillon::channel
