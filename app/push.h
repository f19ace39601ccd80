#pragma once
// The account's push subscription. This platform receives no pushes: the holder keeps the
// shape the home controller drives (initialize after sign-in, dispose on sign-out) and
// holds nothing.

#include <QString>
#include <functional>
#include <vector>

#include "app/async/future.h"

namespace quillon {

class SubscriptionPush {
 public:
  // "idle" until something subscribes; it never does here.
  const QString& state() const { return _state; }

  async::Future<void> initialize();
  // Cancels the stream subscriptions it holds and returns to "idle".
  void dispose();

 private:
  QString _state = QStringLiteral("idle");
  std::vector<std::function<void()>> _cancels;
};

}  // namespace quillon
