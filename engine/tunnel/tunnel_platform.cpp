#include "tunnel/tunnel_platform.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "core/config/document.h"
#include "net/route_table.h"
#include "tunnel/route_fallback.h"

namespace quillon::tunnel {

namespace {

constexpr char kTunnelDevice[] = "Quillon";

class CoreTunnelPlatform final : public TunnelPlatform {
 public:
  explicit CoreTunnelPlatform(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Result<core::InstancePtr> createInstance(std::string_view document) override {
    auto config = core::loadConfig(document);
    if (!config) return config.error();
    return core::Instance::create(executor_, std::move(*config));
  }

  Result<RouteFallback> fallbackController() override {
    unsigned index = ::if_nametoindex(kTunnelDevice);
    if (index == 0) return Error(std::string("find fallback adapter: ") + std::strerror(errno));
    return platformFallbackController(net::systemRouteTable(), static_cast<int>(index));
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<TunnelPlatform> coreTunnelPlatform(boost::asio::any_io_executor executor) {
  return std::make_unique<CoreTunnelPlatform>(std::move(executor));
}

}  // namespace quillon::tunnel
