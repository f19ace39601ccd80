/*
 * Hands out lines from one buffer in which start_ to end_ is the unconsumed part. next() searches
 * it for a line feed and, finding none, makes room, reads more and searches again.
 */
#include "channel/line_reader.h"

#include <algorithm>
#include <cstring>

namespace quillon::channel {

std::string LineReader::take(std::size_t from, std::size_t to) {
  std::size_t stop = to;
  // The bound keeps an empty line from looking at the byte before it; "a\r\r\n" gives "a\r".
  if (stop > from && buffer_[stop - 1] == '\r') --stop;
  return std::string(buffer_.data() + from, stop - from);
}

boost::asio::awaitable<std::optional<std::string>> LineReader::next() {
  std::size_t scanned = start_;  // bytes before this hold no line feed
  while (true) {
    auto* begin = buffer_.data();
    if (auto* lf = static_cast<char*>(std::memchr(begin + scanned, '\n', end_ - scanned))) {
      std::size_t at = static_cast<std::size_t>(lf - begin);
      std::string line = take(start_, at);
      start_ = at + 1;
      co_return line;
    }
    scanned = end_;
    if (atEnd_) {
      if (start_ == end_) co_return std::nullopt;
      // A last line without a line feed is still a line.
      std::string line = take(start_, end_);
      start_ = end_;
      co_return line;
    }
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= kMaxBuffer) {
        overLong_ = true;
        atEnd_ = true;
        start_ = end_ = 0;
        co_return std::nullopt;
      }
      buffer_.resize(std::min(buffer_.size() * 2, kMaxBuffer));
    }
    // The steps above leave at least one free byte, since an empty span would read 0 and pass for
    // end of input.
    std::size_t n = co_await source_.readSome(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (n == 0) atEnd_ = true;
    end_ += n;
  }
}

}  // namespace quillon::channel
