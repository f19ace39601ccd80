/*
 * Completes a promise from a one-shot timer tied to the application object, whose event loop must
 * run.
 */
#include "app/async/timeout.h"

namespace quillon::async {

Future<void> delay(std::chrono::milliseconds duration) {
  Promise<void> p;
  QTimer::singleShot(duration, QCoreApplication::instance(), [p]() mutable { p.resolve(); });
  return p.future();
}

}  // namespace quillon::async
