#pragma once
// What the engine record needs from the proxy core and the system to run a tunnel.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/instance.h"

namespace quillon::tunnel {

// Suspends (true) or restores (false) the tunnel device's default routes, so that tunnelled
// traffic leaves directly while the server cannot be reached.
using RouteFallback = std::function<Status(bool suspend)>;

class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;
  // Loads the configuration document and creates an instance from it (not started).
  virtual Result<core::InstancePtr> createInstance(std::string_view document) = 0;
  // Records the default routes of the freshly started tunnel device and returns what moves
  // them aside and back.
  virtual Result<RouteFallback> fallbackController() = 0;
  // The interface index of the running tunnel device.
  virtual Result<int> deviceIndex() = 0;
};

// The proxy core, running its connections on `executor`.
std::unique_ptr<TunnelPlatform> coreTunnelPlatform(boost::asio::any_io_executor executor);

}  // namespace quillon::tunnel
