/*
 * Queues a function on the application object's thread; without a QCoreApplication it runs before
 * post returns.
 */
#include <QCoreApplication>
#include <QMetaObject>

#include "app/async/future.h"

namespace quillon::async {

void post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace quillon::async
