#pragma once
// Tests drive the event loop until a future settles, with a bound so nothing hangs.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

#include "app/async/future.h"
#include "printers.h"

namespace quillon::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// Runs the loop until done() or the limit; returns whether done() became true.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Lets already posted work run without waiting for anything in particular.
inline void drain(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

template <typename T>
bool settle(const async::Future<T>& f, std::chrono::milliseconds limit = kWaitLimit) {
  return spinUntil([&] { return f.isReady(); }, limit);
}

// The value of f; a test failure (thrown) when it does not settle in time or failed.
template <typename T>
auto resultOf(const async::Future<T>& f, std::chrono::milliseconds limit = kWaitLimit) {
  if (!settle(f, limit)) throw std::runtime_error("future did not settle in time");
  return f.get();
}

// The failure of f rethrown as E; a test failure when f succeeds or fails otherwise.
template <typename E, typename T>
E failureOf(const async::Future<T>& f, std::chrono::milliseconds limit = kWaitLimit) {
  if (!settle(f, limit)) throw std::runtime_error("future did not settle in time");
  if (!f.failed()) throw std::runtime_error("future succeeded where a failure was expected");
  try {
    std::rethrow_exception(f.error());
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("unexpected failure type: ") + e.what());
  }
  throw std::runtime_error("unreachable");
}

}  // namespace quillon::testing
