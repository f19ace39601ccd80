#pragma once
// A clock that moves only when a test says so, with timers that fire as it passes them.
// Work that the fired callbacks post to the event loop runs before the next timer fires,
// as it would with real time passing.

#include <algorithm>
#include <memory>
#include <vector>

#include "app/timing/scheduler.h"
#include "wait.h"

namespace quillon::testing {

class FakeScheduler : public Scheduler {
 public:
  explicit FakeScheduler(DateTime start = DateTime{1'772'712'000'000'000}) : _now(start) {}

  DateTime now() override { return _now; }

  std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    return add(delay, std::chrono::milliseconds(0), std::move(fn));
  }
  std::shared_ptr<Timer> every(std::chrono::milliseconds period, std::function<void()> fn) override {
    return add(period, period, std::move(fn));
  }

  // Moves the clock forward, firing every timer that falls due on the way, in order.
  void advance(std::chrono::milliseconds by) {
    const int64_t target = _now.micros + by.count() * 1000;
    drain();
    for (;;) {
      std::erase_if(_entries, [](const auto& e) { return e->cancelled; });
      auto next = std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
      });
      if (next == _entries.end() || (*next)->due > target) break;
      std::shared_ptr<Entry> entry = *next;
      _now = DateTime{entry->due};
      if (entry->period > 0)
        entry->due += entry->period;
      else
        entry->cancelled = true;
      auto fn = entry->fn;
      fn();
      drain();
    }
    _now = DateTime{target};
    drain();
  }

  // Timers that have yet to fire (periodic ones count while they run).
  size_t activeTimers() const {
    return size_t(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return !e->cancelled; }));
  }

 private:
  struct Entry {
    int64_t due;
    int64_t period;
    uint64_t order;
    std::function<void()> fn;
    bool cancelled = false;
  };

  class FakeTimer : public Timer {
   public:
    explicit FakeTimer(std::weak_ptr<Entry> entry) : _entry(std::move(entry)) {}
    ~FakeTimer() override { cancel(); }
    void cancel() override {
      if (auto e = _entry.lock()) e->cancelled = true;
    }

   private:
    std::weak_ptr<Entry> _entry;
  };

  std::shared_ptr<Timer> add(std::chrono::milliseconds delay, std::chrono::milliseconds period, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>(
        Entry{_now.micros + delay.count() * 1000, period.count() * 1000, ++_order, std::move(fn)});
    _entries.push_back(entry);
    return std::make_shared<FakeTimer>(entry);
  }

  DateTime _now;
  uint64_t _order = 0;
  std::vector<std::shared_ptr<Entry>> _entries;
};

}  // namespace quillon::testing
