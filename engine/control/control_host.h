#pragma once
// What the control route needs from the engine record and its neighbours. The engine record
// implements it; tests bring a fake.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <vector>

#include "base/async_mutex.h"

namespace quillon::control {

// The resolved addresses of the service host, kept in the engine record under its lock.
struct ControlAddressCache {
  std::vector<boost::asio::ip::address> controlIPs;
  std::chrono::steady_clock::time_point controlDNSExpires{};
};

class ControlHost {
 public:
  virtual ~ControlHost() = default;

  // The engine lock. The direct attempt holds it for up to 5 seconds; the cache is read and
  // written under it.
  virtual AsyncMutex& engineLock() = 0;
  // Caller holds the engine lock: state "disconnected" and no proxy core instance.
  virtual bool plainStateLocked() = 0;
  // Caller holds the engine lock.
  virtual ControlAddressCache& addressCacheLocked() = 0;

  // The WireGuard session lock, taken inside the engine lock.
  virtual AsyncMutex& wireGuardSessionLock() = 0;
  // Caller holds the WireGuard session lock.
  virtual bool wireGuardSessionHeldLocked() = 0;
  // True only when the WireGuard tunnel service does not exist at all.
  virtual bool wireGuardPlatformAbsent() = 0;

  // Whether the kill switch's rules are installed. A brief query: it must not wait on
  // anything that can wait on the engine lock.
  virtual bool guardSessionExists() = 0;
};

}  // namespace quillon::control
