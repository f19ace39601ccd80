#pragma once
// Waiting on the event loop: a plain delay, and a time limit around any future.

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <chrono>

#include "app/async/future.h"
#include "app/errors/errors.h"

namespace quillon::async {

Future<void> delay(std::chrono::milliseconds duration);

// The outcome of f, or a TimeoutError when f takes longer than limit. f itself is not
// stopped; whoever owns the work decides what a late outcome means.
template <typename T>
Future<T> withTimeout(Future<T> f, std::chrono::milliseconds limit) {
  Promise<T> p;
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [p, timer]() mutable {
    p.fail(TimeoutError(QStringLiteral("Превышено время ожидания")));
    timer->deleteLater();
  });
  timer->start(limit);
  f.then([p, timer](const Future<T>& done) mutable {
    if (p.settled()) return;
    timer->stop();
    timer->deleteLater();
    if (done.failed()) {
      p.reject(done.error());
    } else if constexpr (std::is_void_v<T>) {
      p.resolve();
    } else {
      p.resolve(done.get());
    }
  });
  return p.future();
}

}  // namespace quillon::async
