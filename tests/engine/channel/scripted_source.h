#pragma once
// A byte source that hands out prepared chunks, never more than the reader asks for.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "channel/byte_source.h"

namespace quillon::testing {

class ScriptedSource final : public channel::ByteSource {
 public:
  explicit ScriptedSource(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  boost::asio::awaitable<std::size_t> readSome(std::span<char> into) override {
    if (closed_ || chunks_.empty()) co_return 0;
    std::string& front = chunks_.front();
    std::size_t n = std::min(front.size(), into.size());
    std::memcpy(into.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    largestRead = std::max(largestRead, into.size());
    co_return n;
  }
  void close() override { closed_ = true; }

  std::size_t largestRead = 0;  // the biggest free space the reader ever offered

 private:
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

}  // namespace quillon::testing
