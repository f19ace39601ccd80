/*
 * Forwards connections to a target that can be exchanged while they run. dispatch registers a
 * cancel scope for each connection and picks the target in one locked step. replace, replacePair
 * and close detach the whole scope map under the same lock, then cancel its scopes and close the
 * old target after unlocking, so that slow work does not block dispatch.
 */
#include "tunnel/switchable.h"

#include <mutex>

namespace quillon::tunnel {

namespace asio = boost::asio;

namespace {
const Error kClosed("outbound closed");
}

switchable::switchable(core::HandlerPtr target, std::string tag) : current(std::move(target)), tag_(std::move(tag)) {}

std::string switchable::tag() const { return tag_.empty() ? "proxy" : tag_; }

core::HandlerPtr switchable::handler() const {
  std::shared_lock hold(mu);
  return current;
}

Status switchable::start() { return handler()->start(); }

// The map has already been detached from `active`, so it is walked without the lock; dispatch
// erases only from the map in place now. It is null when nothing was dispatched since the last
// exchange.
void switchable::cancelAll(const std::shared_ptr<ActiveMap>& connections) {
  if (!connections) return;
  for (auto& [sequenceNumber, scope] : *connections) scope->cancel();
}

asio::awaitable<void> switchable::dispatch(core::Context context, core::Link link) {
  core::CancelScopePtr derived = context.cancel ? context.cancel->child() : core::CancelScope::make();
  core::HandlerPtr target;
  std::uint64_t number = 0;
  {
    std::unique_lock hold(mu);
    if (closed) {
      hold.unlock();
      link.close();
      co_return;
    }
    // The number and the target are taken under one lock: an exchange comes either before both or
    // after both. Otherwise a connection could enter the old target without its scope being in the
    // map that gets cancelled.
    number = ++sequence;
    if (!active) active = std::make_shared<ActiveMap>();
    active->emplace(number, derived);
    target = current;
  }

  core::Context forwarded{context.inboundTag, context.destination, derived};
  co_await target->dispatch(std::move(forwarded), std::move(link));

  derived->cancel();
  std::unique_lock hold(mu);
  // After a replace the map holds only newer numbers, so this finds nothing.
  if (active) active->erase(number);
}

Status switchable::replace(core::HandlerPtr newTarget) {
  // Started before the lock is taken, so a failed start leaves the current target in service.
  if (Status started = newTarget->start(); !started) {
    (void)newTarget->close();
    return started;
  }
  core::HandlerPtr old;
  std::shared_ptr<ActiveMap> oldActive;
  {
    std::unique_lock hold(mu);
    if (closed) {
      hold.unlock();
      (void)newTarget->close();
      return kClosed;
    }
    old = std::exchange(current, std::move(newTarget));
    oldActive = std::exchange(active, nullptr);
  }
  cancelAll(oldActive);
  (void)old->close();
  return okStatus();
}

Status replacePair(switchable& proxy, switchable& probe, core::HandlerPtr newProxy, core::HandlerPtr newProbe) {
  auto closeBoth = [&] {
    (void)newProxy->close();
    (void)newProbe->close();
  };
  if (Status s = newProxy->start(); !s) {
    closeBoth();
    return s;
  }
  if (Status s = newProbe->start(); !s) {
    closeBoth();
    return s;
  }
  core::HandlerPtr oldProxy, oldProbe;
  std::shared_ptr<switchable::ActiveMap> oldProxyActive, oldProbeActive;
  {
    std::unique_lock proxyHold(proxy.mu);
    std::unique_lock probeHold(probe.mu);
    // One closed side rejects both new targets, so the pair is never half exchanged.
    if (proxy.closed || probe.closed) {
      probeHold.unlock();
      proxyHold.unlock();
      closeBoth();
      return kClosed;
    }
    oldProxy = std::exchange(proxy.current, std::move(newProxy));
    oldProbe = std::exchange(probe.current, std::move(newProbe));
    oldProxyActive = std::exchange(proxy.active, nullptr);
    oldProbeActive = std::exchange(probe.active, nullptr);
  }
  switchable::cancelAll(oldProxyActive);
  switchable::cancelAll(oldProbeActive);
  (void)oldProxy->close();
  (void)oldProbe->close();
  return okStatus();
}

Status switchable::close() {
  core::HandlerPtr kept;
  std::shared_ptr<ActiveMap> keptActive;
  {
    std::unique_lock hold(mu);
    if (closed) return okStatus();
    closed = true;
    // Copied, not moved: handler() still returns a non-null target after closing.
    kept = current;
    keptActive = std::exchange(active, nullptr);
  }
  cancelAll(keptActive);
  return kept->close();
}

}  // namespace quillon::tunnel
