#pragma once
// The engine's one connection record: the running tunnel and the state the client polls.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "killswitch/guard.h"

namespace quillon::tunnel {

using Json = nlohmann::ordered_json;

// The "status" object for a state, reason and whether a recovery is under way.
Json statusObject(const std::string& state, const std::string& networkReason, bool recovering);

class Engine {
 public:
  explicit Engine(killswitch::Guard& guard) : guard_(guard) {}

  boost::asio::awaitable<Json> status();
  boost::asio::awaitable<Status> connect(std::string outbound, bool kill);
  boost::asio::awaitable<Status> disconnect();

  killswitch::Guard& guard() { return guard_; }

 private:
  // Caller holds mu.
  void stopLocked();

  killswitch::Guard& guard_;

  AsyncMutex mu;  // guards everything below
  std::string selected;
  bool kill = false;
  bool directFallback = false;
  std::uint64_t generation = 0;
  std::string state = "disconnected";
  std::string networkReason;
  int failed = 0;
  bool hasInstance = false;     // a proxy core instance is running
  bool healthWatching = false;  // a health watch was started for it
};

}  // namespace quillon::tunnel
