#pragma once
// The app's one asynchronous style: C++20 coroutines whose results are shared futures,
// resumed on Qt's event loop. A Future is a handle to one shared outcome: copying it shares
// the outcome, so a stored Future is how one piece of work in flight is awaited by every
// later caller (engine start, token refresh, installation id).
//
// Rules that keep this sound:
// - Coroutines start at once and run until their first wait; whoever holds the Future
//   may drop it, the work still runs to its end.
// - Waiters are resumed from the event loop, never inside resolve(), so completing a
//   promise never runs foreign code in the middle of the completer.
// - A coroutine lambda must not be a temporary: its captures die with it. Use member
//   functions or free functions whose parameters are taken by value.
// - co_await only a named Future (`auto f = call(...); co_await f;`): GCC 12 destroys
//   temporaries of a co_await expression twice when the coroutine suspends in it.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::async {

// Runs fn on the current event loop after the present event (inline when there is no loop).
void post(std::function<void()> fn);

template <typename T>
class Future;

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct State : std::enable_shared_from_this<State<T>> {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;

  bool done() const { return value.has_value() || error != nullptr; }

  // Each waiter runs with the state kept alive until it ran, even if nobody else holds it.
  void wake() {
    auto pending = std::move(waiters);
    waiters.clear();
    auto self = this->shared_from_this();
    for (auto& w : pending) post([self, w = std::move(w)] { w(); });
  }
};

// The two ways a coroutine hands back its result.
template <typename T>
struct ReturnOf {
  std::shared_ptr<State<T>> state = std::make_shared<State<T>>();
  template <typename U>
    requires std::is_convertible_v<U &&, T>
  void return_value(U&& value) {
    state->value.emplace(std::forward<U>(value));
    state->wake();
  }
};

template <>
struct ReturnOf<void> {
  std::shared_ptr<State<void>> state = std::make_shared<State<void>>();
  void return_void() {
    state->value.emplace();
    state->wake();
  }
};

}  // namespace detail

// The completing side of a Future. The first outcome wins; later ones are ignored, which
// is what a race between an answer and its time-out needs.
template <typename T>
class Promise {
 public:
  Promise() : _state(std::make_shared<detail::State<T>>()) {}

  Future<T> future() const { return Future<T>(_state); }
  bool settled() const { return _state->done(); }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  bool resolve(U value) {
    if (_state->done()) return false;
    _state->value.emplace(std::move(value));
    _state->wake();
    return true;
  }

  template <typename U = T>
    requires std::is_void_v<U>
  bool resolve() {
    if (_state->done()) return false;
    _state->value.emplace();
    _state->wake();
    return true;
  }

  bool reject(std::exception_ptr error) {
    if (_state->done()) return false;
    _state->error = std::move(error);
    _state->wake();
    return true;
  }

  template <typename E>
  bool fail(E error) {
    return reject(std::make_exception_ptr(std::move(error)));
  }

 private:
  std::shared_ptr<detail::State<T>> _state;
};

template <typename T>
class Future {
 public:
  using value_type = T;

  bool isReady() const { return _state->done(); }
  bool failed() const { return _state->error != nullptr; }
  // Whether both handles share one outcome: lets a caller clear a memo only if it still
  // holds the work it started.
  bool sameAs(const Future& other) const { return _state == other._state; }

  // The outcome of a finished future: its value, or its failure thrown.
  detail::Stored<T> get() const {
    if (_state->error) std::rethrow_exception(_state->error);
    return *_state->value;
  }
  std::exception_ptr error() const { return _state->error; }

  // Calls fn(*this) from the event loop once the outcome is known.
  void then(std::function<void(const Future&)> fn) const {
    if (_state->done()) {
      Future self = *this;
      post([self, fn = std::move(fn)] { fn(self); });
      return;
    }
    // Weak: a future whose outcome never comes must not keep itself alive through its own
    // waiter; wake() holds it while the waiter runs.
    std::weak_ptr<detail::State<T>> weak = _state;
    _state->waiters.push_back([weak, fn = std::move(fn)] {
      if (auto state = weak.lock()) fn(Future(state));
    });
  }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<detail::State<T>> state;
      bool await_ready() const { return state->done(); }
      void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back([h] { h.resume(); }); }
      T await_resume() const {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return *state->value;
      }
    };
    return Awaiter{_state};
  }

  struct promise_type : detail::ReturnOf<T> {
    Future get_return_object() { return Future(this->state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() {
      this->state->error = std::current_exception();
      this->state->wake();
    }
  };

 private:
  template <typename>
  friend class Promise;
  explicit Future(std::shared_ptr<detail::State<T>> state) : _state(std::move(state)) {}
  std::shared_ptr<detail::State<T>> _state;
};

template <typename T>
Future<T> ready(T value) {
  Promise<T> p;
  p.resolve(std::move(value));
  return p.future();
}

inline Future<void> ready() {
  Promise<void> p;
  p.resolve();
  return p.future();
}

template <typename T, typename E>
Future<T> failure(E error) {
  Promise<T> p;
  p.fail(std::move(error));
  return p.future();
}

// Completes (without value, never failing) when f has completed either way.
template <typename T>
Future<void> settled(const Future<T>& f) {
  Promise<void> p;
  f.then([p](const Future<T>&) mutable { p.resolve(); });
  return p.future();
}

}  // namespace quillon::async
