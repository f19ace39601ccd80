#pragma once
// Writes reply lines to the output descriptor under one lock, so replies written by
// concurrent tasks never interleave.

#include <mutex>

#include "channel/reply.h"

namespace quillon::channel {

class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  // A failed write is ignored: the reader of our output is gone, and the input will end.
  void write(const Reply& reply);

 private:
  int fd_;
  std::mutex lock_;
};

}  // namespace quillon::channel
