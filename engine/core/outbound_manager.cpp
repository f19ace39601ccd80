/*
 * Keeps the handlers in a list that mu_ guards together with the started and closed flags.
 * Starting and closing a handler happens outside the lock, on a handler or list copied or taken
 * out under it, so a slow handler does not hold up lookups. closeAll is final: addHandler and
 * startAll fail from then on.
 */
#include "core/outbound_manager.h"

namespace quillon::core {

Status OutboundManager::addHandler(HandlerPtr handler) {
  if (!handler) return Error("outbound handler is missing");
  std::string tag = handler->tag();
  if (tag.empty()) return Error("outbound handler has no tag");
  bool start = false;
  {
    std::lock_guard hold(mu_);
    if (closed_) return Error("instance closed");
    for (const auto& h : handlers_)
      if (h->tag() == tag) return Error("outbound tag \"" + tag + "\" is already in use");
    start = started_;
  }
  if (start) {
    if (auto s = handler->start(); !s) return Error::wrap("start outbound \"" + tag + "\"", s.error());
  }
  // The lock was free while the handler started, so the manager may have closed or the tag may
  // have been taken meanwhile. Both are checked again, and a handler started here is closed before
  // the refusal.
  std::unique_lock hold(mu_);
  bool taken = false;
  for (const auto& h : handlers_) taken = taken || h->tag() == tag;
  if (closed_ || taken) {
    hold.unlock();
    if (start) (void)handler->close();
    return closed_ ? Error("instance closed") : Error("outbound tag \"" + tag + "\" is already in use");
  }
  handlers_.push_back(std::move(handler));
  return okStatus();
}

Status OutboundManager::removeHandler(std::string_view tag) {
  // Keeps the handler alive after it leaves the list, so that it can be closed without the lock.
  HandlerPtr removed;
  {
    std::lock_guard hold(mu_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if ((*it)->tag() == tag) {
        removed = *it;
        handlers_.erase(it);
        break;
      }
    }
  }
  if (!removed) return Error("no outbound with tag \"" + std::string(tag) + "\"");
  return removed->close();
}

HandlerPtr OutboundManager::handler(std::string_view tag) const {
  std::lock_guard hold(mu_);
  for (const auto& h : handlers_)
    if (h->tag() == tag) return h;
  return nullptr;
}

HandlerPtr OutboundManager::defaultHandler() const {
  std::lock_guard hold(mu_);
  // The front is the oldest handler still present; removing it makes the next one the default.
  return handlers_.empty() ? nullptr : handlers_.front();
}

std::vector<HandlerPtr> OutboundManager::handlers() const {
  std::lock_guard hold(mu_);
  return handlers_;
}

Status OutboundManager::startAll() {
  std::vector<HandlerPtr> list;
  {
    std::lock_guard hold(mu_);
    if (closed_) return Error("instance closed");
    // Set in the same locked step that copies the list, so an addHandler that sees it starts its
    // own handler, which is not in this copy.
    started_ = true;
    list = handlers_;
  }
  for (const auto& h : list)
    if (auto s = h->start(); !s) return Error::wrap("start outbound \"" + h->tag() + "\"", s.error());
  return okStatus();
}

void OutboundManager::closeAll() {
  std::vector<HandlerPtr> list;
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    // Empties the list at once: lookups find nothing while the handlers are still closing.
    list.swap(handlers_);
  }
  for (const auto& h : list) (void)h->close();
}

}  // namespace quillon::core
