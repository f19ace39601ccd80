#pragma once
// The engine's one connection record: the running tunnel, the two switchable outbounds through
// which tunnelled traffic and health probes leave, and the state the client polls.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/instance.h"
#include "killswitch/guard.h"
#include "tunnel/switchable.h"
#include "tunnel/tunnel_platform.h"

namespace quillon::tunnel {

using Json = nlohmann::ordered_json;

// The "status" object for a state, reason and whether a recovery is under way.
Json statusObject(const std::string& state, const std::string& networkReason, bool recovering);

class Engine {
 public:
  Engine(killswitch::Guard& guard, TunnelPlatform& platform) : guard_(guard), platform_(platform) {}

  boost::asio::awaitable<Json> status();
  // A new server with an unchanged kill switch setting is swapped into the running tunnel;
  // otherwise a new tunnel is built and replaces the old one. A failure leaves the previous
  // connection as it was, except after the old tunnel had to be stopped.
  boost::asio::awaitable<Status> connect(std::string outbound, bool kill);
  boost::asio::awaitable<Status> disconnect();

 private:
  // Callers hold mu.
  Status hotSwapLocked(const std::string& outbound);
  boost::asio::awaitable<Status> coldStartLocked(const std::string& outbound, bool kill);
  boost::asio::awaitable<void> stopLocked();

  killswitch::Guard& guard_;
  TunnelPlatform& platform_;

  AsyncMutex mu;  // guards everything below
  core::InstancePtr instance;
  std::shared_ptr<switchable> proxy;
  std::shared_ptr<switchable> probe;
  std::string selected;
  bool kill = false;
  bool directFallback = false;
  std::uint64_t generation = 0;
  std::string state = "disconnected";
  std::string networkReason;
  int failed = 0;
  core::CancelScopePtr healthCancel;
  RouteFallback fallback;
};

}  // namespace quillon::tunnel
