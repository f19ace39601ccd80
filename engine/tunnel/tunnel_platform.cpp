#include "tunnel/tunnel_platform.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "core/config/document.h"
#include "latency/latency_resolver.h"
#include "net/route_table.h"
#include "tunnel/route_fallback.h"

namespace quillon::tunnel {

namespace {

constexpr char kTunnelDevice[] = "Quillon";
constexpr auto kServerLookupLimit = std::chrono::seconds(5);

// A VLESS server given by name is looked up by the engine's own resolver: over the physical
// interface, at that interface's DNS servers, as the engine's marked traffic. The system
// resolver would send its query into the tunnel being replaced, or into the kill switch.
Result<std::vector<boost::asio::ip::address>> lookupServer(const std::string& host) {
  boost::asio::io_context context;
  auto platform = latency::systemLatencyPlatform();
  std::optional<Result<std::vector<boost::asio::ip::address>>> found;
  auto ask = [&]() -> boost::asio::awaitable<void> {
    auto result = co_await latency::latencyResolve(platform, host, latency::Clock::now() + kServerLookupLimit);
    found.emplace(std::move(result));
  };
  boost::asio::co_spawn(context, ask, boost::asio::detached);
  context.run();
  if (!found) return Error("lookup failed");
  return std::move(*found);
}

class CoreTunnelPlatform final : public TunnelPlatform {
 public:
  explicit CoreTunnelPlatform(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Result<core::InstancePtr> createInstance(std::string_view document) override {
    auto config = core::loadConfig(document);
    if (!config) return config.error();
    core::InstanceOptions options;
    options.serverLookup = lookupServer;
    return core::Instance::create(executor_, std::move(*config), std::move(options));
  }

  Result<RouteFallback> fallbackController() override {
    unsigned index = ::if_nametoindex(kTunnelDevice);
    if (index == 0) return Error(std::string("find fallback adapter: ") + std::strerror(errno));
    return platformFallbackController(net::systemRouteTable(), static_cast<int>(index));
  }

  Result<int> deviceIndex() override {
    unsigned index = ::if_nametoindex(kTunnelDevice);
    if (index == 0) return Error(std::string("find Quillon adapter: ") + std::strerror(errno));
    return static_cast<int>(index);
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::unique_ptr<TunnelPlatform> coreTunnelPlatform(boost::asio::any_io_executor executor) {
  return std::make_unique<CoreTunnelPlatform>(std::move(executor));
}

}  // namespace quillon::tunnel
