/*
 * Puts the scheduler interface on Qt: after() and every() each wrap a new QTimer in a shared
 * handle, and its release stops the timer.
 */
#include <QTimer>

#include "app/timing/scheduler.h"

namespace quillon {

namespace {

class QtTimer : public Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, bool repeat, std::function<void()> fn) : _timer(new QTimer()) {
    _timer->setSingleShot(!repeat);
    // Coarse timers may be off by about 5%, so a 2000 ms wait can end some 100 ms early or late.
    _timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(_timer, &QTimer::timeout, _timer, std::move(fn));
    _timer->start(interval);
  }
  ~QtTimer() override { cancel(); }

  void cancel() override {
    // Null after the first cancel, so the destructor may call it again.
    if (!_timer) return;
    _timer->stop();
    // The handle may be dropped from inside the timer's own callback.
    _timer->deleteLater();
    _timer = nullptr;
  }

 private:
  QTimer* _timer;
};

class SystemScheduler : public Scheduler {
 public:
  DateTime now() override { return DateTime::now(); }
  std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return std::make_shared<QtTimer>(delay, false, std::move(fn));
  }
  std::shared_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fn) override {
    return std::make_shared<QtTimer>(period, true, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Scheduler> systemScheduler() {
  // One stateless instance serves all callers; each QTimer belongs to the thread that asked for
  // it.
  static const std::shared_ptr<Scheduler> scheduler = std::make_shared<SystemScheduler>();
  return scheduler;
}

}  // namespace quillon
