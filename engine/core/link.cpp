/*
 * Builds links over a stream or a packet flow and delivers their report at most once, through one
 * Once that every copy points to.
 */
#include "core/link.h"

#include <mutex>

namespace quillon::core {

struct Link::Once {
  std::mutex mu;
  Report report;
};

Link Link::ofStream(StreamPtr stream, Report report) {
  Link l;
  l.stream_ = std::move(stream);
  l.once_ = std::make_shared<Once>();
  l.once_->report = std::move(report);
  return l;
}

Link Link::ofPackets(PacketStreamPtr packets, Report report) {
  Link l;
  l.packets_ = std::move(packets);
  l.once_ = std::make_shared<Once>();
  l.once_->report = std::move(report);
  return l;
}

void Link::established(const Status& status) const {
  if (!once_) return;
  Report r;
  {
    // The report is taken out under the lock but run after it is released, so a callback that
    // calls established() again finds nothing instead of deadlocking.
    std::lock_guard hold(once_->mu);
    r = std::move(once_->report);
    // A moved-from std::function has an unspecified state, so only this null makes later calls do
    // nothing.
    once_->report = nullptr;
  }
  if (r) r(status);
}

void Link::close() const {
  if (stream_) stream_->close();
  if (packets_) packets_->close();
}

}  // namespace quillon::core
