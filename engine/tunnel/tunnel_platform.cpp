#include "tunnel/tunnel_platform.h"

#include "core/config/document.h"

namespace quillon::tunnel {

namespace {

class CoreTunnelPlatform final : public TunnelPlatform {
 public:
  explicit CoreTunnelPlatform(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Result<core::InstancePtr> createInstance(std::string_view document) override {
    auto config = core::loadConfig(document);
    if (!config) return config.error();
    return core::Instance::create(executor_, std::move(*config));
  }

  Result<RouteFallback> fallbackController() override {
    // Moving the tunnel's routes aside arrives with the health watch; until then a request
    // to do so fails plainly.
    return RouteFallback([](bool) -> Status { return Error("route fallback not available"); });
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<TunnelPlatform> coreTunnelPlatform(boost::asio::any_io_executor executor) {
  return std::make_unique<CoreTunnelPlatform>(std::move(executor));
}

}  // namespace quillon::tunnel
