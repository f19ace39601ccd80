/*
 * Provides the error category for time limits, with one fixed message for whatever value a code
 * holds.
 */
#include "latency/deadline_error.h"

namespace quillon::latency {

namespace {

class DeadlineCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quillon.deadline"; }
  std::string message(int) const override { return "time limit exceeded"; }
};

}  // namespace

const boost::system::error_category& deadlineCategory() {
  // Categories compare by address, so all codes must share this instance.
  static const DeadlineCategory category;
  return category;
}

}  // namespace quillon::latency
