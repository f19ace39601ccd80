/*
 * Runs the held cancel callbacks on disposal; initializing subscribes to nothing.
 */
#include "app/push.h"

namespace quillon {

async::Future<void> SubscriptionPush::initialize() { return async::ready(); }

void SubscriptionPush::dispose() {
  // Emptied first, so a callback calling dispose again cancels nothing twice.
  auto cancels = std::move(_cancels);
  _cancels.clear();
  for (auto& cancel : cancels) cancel();
  _state = QStringLiteral("idle");
}

}  // namespace quillon
