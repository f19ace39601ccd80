#pragma once
// Cancellation of connections, shared across threads: a scope is cancelled once, runs the
// callbacks registered on it, and cancels its children. An instance owns the root scope of
// all its connections, an outbound one of its own, and every connection a child of both.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quillon::core {

class CancelScope;
using CancelScopePtr = std::shared_ptr<CancelScope>;

// Keeps a callback registered; dropping it unregisters (a callback already running finishes).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<CancelScope> scope, std::uint64_t id) : scope_(std::move(scope)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<CancelScope> scope_;
  std::uint64_t id_ = 0;
};

class CancelScope : public std::enable_shared_from_this<CancelScope> {
 public:
  static CancelScopePtr make() { return std::make_shared<CancelScope>(); }

  // A scope that is cancelled when this one is (at once if this one already is).
  CancelScopePtr child();

  void cancel();
  bool cancelled() const;

  // Runs `fn` once when the scope is cancelled, on the cancelling thread; at once, on this
  // thread, if it already is.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn);

 private:
  friend class CancelRegistration;
  void unregister(std::uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  CancelRegistration parentLink_;
};

}  // namespace quillon::core
