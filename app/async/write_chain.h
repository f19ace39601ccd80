#pragma once
// Storage writes that must happen one after another, in call order: each action starts
// only after every earlier one has finished, successful or not, and a failed action does
// not stop the ones behind it.

#include <type_traits>
#include <utility>

#include "app/async/future.h"

namespace quillon::async {

// Runs action once previous has completed, successful or not; the result is action's own.
template <typename Action>
auto runAfter(Future<void> previous, Action action) -> std::invoke_result_t<Action> {
  co_await previous;
  if constexpr (std::is_void_v<typename std::invoke_result_t<Action>::value_type>) {
    auto pending = action();
    co_await pending;
  } else {
    auto pending = action();
    auto value = co_await pending;
    co_return value;
  }
}

class WriteChain {
 public:
  // action: a callable returning a Future. Returns the future of this action's own outcome.
  template <typename Action>
  auto run(Action action) -> std::invoke_result_t<Action> {
    using Result = std::invoke_result_t<Action>;
    Result mine = runAfter(_tail, std::move(action));
    _tail = settled(mine);
    return mine;
  }

  // Completes once every action queued so far has finished; never fails.
  Future<void> idle() const { return _tail; }

 private:
  Future<void> _tail = ready();
};

}  // namespace quillon::async
