#pragma once
// The engine's one WireGuard session: the tunnel service it created (or re-adopted from an
// earlier engine process), with its start, stop and status under the WireGuard session lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "killswitch/guard.h"
#include "tunnel/engine.h"
#include "wireguard/binding.h"
#include "wireguard/service_manager.h"
#include "wireguard/staging.h"
#include "wireguard/uapi.h"

namespace quillon::wireguard {

using Json = nlohmann::ordered_json;

// What the session reaches of the system; tests bring their own.
struct SessionPlatform {
  ServiceManager& services;
  std::function<Result<std::string>()> root;  // prepares and returns the WireGuard root
  std::function<Result<std::string>(const std::string& root)> stage;
  std::function<Result<std::vector<PeerCounters>>()> counters;  // of the running adapter
  std::function<bool()> physicalInterfacePresent;
  std::function<std::int64_t()> now;  // Unix seconds
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Puts back resolver settings that a killed service left replaced (no service runs).
  std::function<void()> restoreLeftDns;
  // The clock of the stop's wait; the steady clock unless a test brings one.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
};
SessionPlatform systemSessionPlatform();

// The running session; its status and stop.
class wgSession {
 public:
  virtual ~wgSession() = default;
  virtual Result<Json> status() = 0;
  virtual boost::asio::awaitable<Status> stop() = 0;
};

// The status object of a running adapter, from its counters (the tables of the status).
Json adapterStatus(const std::vector<PeerCounters>& peers, bool physicalInterface, std::int64_t started,
                   std::int64_t now);

// Whether a service record is the one this engine creates for `root`: three parts, the switch,
// the staged program and the configuration path compared exactly (Linux paths are
// case-sensitive), own process, root.
bool ownsWGService(const std::string& root, const ServiceRecord& record);

class WireGuard final : public tunnel::Engine::WireGuardView {
 public:
  WireGuard(SessionPlatform platform, killswitch::Guard& guard);
  ~WireGuard() override;

  // What the control relay reads: the session lock, and whether a session is held under it.
  AsyncMutex& sessionLock() override { return lock_; }
  bool sessionHeldLocked() override { return session_ != nullptr; }
  bool platformAbsent() override { return wireGuardPlatformAbsent(); }

  boost::asio::awaitable<Status> startWireGuard(std::string text, bool killSwitch);
  boost::asio::awaitable<Status> stopWireGuard();
  boost::asio::awaitable<Result<Json>> wireGuardStatus();
  // At engine start, before any request: adopts the service an earlier engine left running.
  Status restoreWireGuard();
  // True only when the service does not exist at all.
  bool wireGuardPlatformAbsent();

  // The running service's process id, or nothing when there is no session, no service, or
  // the service stopped. A failed query is an error. Taken under the session lock.
  boost::asio::awaitable<Result<std::optional<int>>> runningService();
  // Whether `processId` still is the running service of the same session.
  boost::asio::awaitable<bool> stillRunning(const void* session, int processId);
  boost::asio::awaitable<const void*> currentSession();

  // The slot binding and its release receipt, under a lock of their own.
  WireGuardBinding binding;

 private:
  class LinuxWG;
  SessionPlatform platform_;
  killswitch::Guard& guard_;
  AsyncMutex lock_;
  std::unique_ptr<LinuxWG> session_;
};

}  // namespace quillon::wireguard
