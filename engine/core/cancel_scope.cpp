/*
 * Runs a scope's callbacks when it is cancelled and lets a registration withdraw its callback
 * before then. A registration holds its scope weakly with an id, and id 0 marks an empty or
 * moved-from one. A child hangs on its parent through such a registration, so its destruction
 * removes that callback.
 */
#include "core/cancel_scope.h"

#include <utility>
#include <vector>

namespace quillon::core {

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    scope_ = std::move(other.scope_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (id_ == 0) return;
  if (auto scope = scope_.lock()) scope->unregister(id_);
  scope_.reset();
  id_ = 0;
}

CancelScopePtr CancelScope::child() {
  auto c = make();
  std::weak_ptr<CancelScope> weak = c;
  c->parentLink_ = onCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

void CancelScope::cancel() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard hold(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(callbacks_);
  }
  // Run after the lock is released, since a callback may call back into this scope and the mutex
  // is not recursive.
  for (auto& [id, fn] : run) fn();
}

bool CancelScope::cancelled() const {
  std::lock_guard hold(mu_);
  return cancelled_;
}

CancelRegistration CancelScope::onCancel(std::function<void()> fn) {
  {
    std::lock_guard hold(mu_);
    if (!cancelled_) {
      std::uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void CancelScope::unregister(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock: what the callback captured
  // may reach this scope as it dies.
  std::function<void()> dropped;
  std::lock_guard hold(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

}  // namespace quillon::core
