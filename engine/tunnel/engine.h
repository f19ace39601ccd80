#pragma once
// The engine's one connection record: the running tunnel, the two switchable outbounds through
// which tunnelled traffic and health probes leave, and the state the client polls.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "control/control_host.h"
#include "core/cancel_scope.h"
#include "core/instance.h"
#include "dns/system_dns.h"
#include "killswitch/guard.h"
#include "tunnel/switchable.h"
#include "tunnel/tunnel_platform.h"

namespace quillon::tunnel {

using Json = nlohmann::ordered_json;

// The "status" object for a state, reason and whether a recovery is under way.
Json statusObject(const std::string& state, const std::string& networkReason, bool recovering);

class Engine final : public control::ControlHost {
 public:
  Engine(killswitch::Guard& guard, TunnelPlatform& platform, dns::SystemDns& systemDns)
      : guard_(guard), platform_(platform), dns_(systemDns) {}

  boost::asio::awaitable<Json> status();
  // A new server with an unchanged kill switch setting is swapped into the running tunnel;
  // otherwise a new tunnel is built and replaces the old one. A failure leaves the previous
  // connection as it was, except after the old tunnel had to be stopped.
  boost::asio::awaitable<Status> connect(std::string outbound, bool kill);
  boost::asio::awaitable<Status> disconnect();

  // What the control relay reads of the record.
  AsyncMutex& engineLock() override { return mu; }
  bool plainStateLocked() override { return state == "disconnected" && !instance; }
  control::ControlAddressCache& addressCacheLocked() override { return controlCache; }
  // The WireGuard session as the control relay sees it; the process entry attaches it.
  class WireGuardView {
   public:
    virtual ~WireGuardView() = default;
    virtual AsyncMutex& sessionLock() = 0;
    virtual bool sessionHeldLocked() = 0;
    virtual bool platformAbsent() = 0;
  };
  void attachWireGuard(WireGuardView* view) { wireGuard_ = view; }
  AsyncMutex& wireGuardSessionLock() override { return wireGuard_ ? wireGuard_->sessionLock() : wireGuardMu; }
  bool wireGuardSessionHeldLocked() override { return wireGuard_ && wireGuard_->sessionHeldLocked(); }
  bool wireGuardPlatformAbsent() override { return !wireGuard_ || wireGuard_->platformAbsent(); }
  bool guardSessionExists() override { return guard_.installed(); }

 private:
  // The health watch of one connection: checks through the tunnel, state changes, the direct
  // fallback and the network classification. A watch whose instance or generation is no
  // longer the record's is stale and changes nothing.
  boost::asio::awaitable<void> watchHealth(core::CancelScopePtr watch, core::InstancePtr watched,
                                           std::uint64_t watchedGeneration);
  boost::asio::awaitable<bool> vpnConnectivity(core::CancelScopePtr check, core::InstancePtr watched);
  boost::asio::awaitable<bool> applyHealth(core::InstancePtr watched, std::uint64_t watchedGeneration, bool ok);
  boost::asio::awaitable<void> classifyNetwork(core::CancelScopePtr watch, core::InstancePtr watched,
                                               std::uint64_t watchedGeneration);

  // Callers hold mu.
  Status hotSwapLocked(const std::string& outbound);
  boost::asio::awaitable<Status> coldStartLocked(const std::string& outbound, bool kill);
  boost::asio::awaitable<void> stopLocked();
  Status announceDnsLocked();

  killswitch::Guard& guard_;
  TunnelPlatform& platform_;
  dns::SystemDns& dns_;  // announced while an instance runs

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
  std::chrono::steady_clock::time_point networkChecked{};
  std::chrono::seconds healthInterval{8};
  control::ControlAddressCache controlCache;

  AsyncMutex wireGuardMu;
  WireGuardView* wireGuard_ = nullptr;
};

}  // namespace quillon::tunnel
