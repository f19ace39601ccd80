#pragma once
// The change listeners of an observable service object (the screens rebuild on a call).

#include <functional>
#include <map>

namespace quillon {

class Listeners {
 public:
  using Id = int;

  Id add(std::function<void()> listener) {
    _listeners.emplace(++_lastId, std::move(listener));
    return _lastId;
  }
  void remove(Id id) { _listeners.erase(id); }
  void clear() { _listeners.clear(); }

  void notify() const {
    // A listener may add or remove listeners, or dispose the object it listens to.
    const auto snapshot = _listeners;
    for (const auto& [id, listener] : snapshot) listener();
  }

 private:
  std::map<Id, std::function<void()>> _listeners;
  Id _lastId = 0;
};

}  // namespace quillon
