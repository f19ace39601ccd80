#pragma once
// The clock and the timers of the client services, behind one small interface so that the
// latency queue and the update checker can be driven by a fake clock in tests.

#include <chrono>
#include <functional>
#include <memory>

#include "app/model/date_time.h"

namespace quillon {

// A running timer. Dropping the last handle cancels it, as does cancel().
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual DateTime now() = 0;
  // fn runs once on the event loop after delay.
  virtual std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // fn runs on the event loop every period until the timer is cancelled.
  virtual std::shared_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fn) = 0;
};

// The wall clock and Qt's timers on the current event loop.
std::shared_ptr<Scheduler> systemScheduler();

}  // namespace quillon
