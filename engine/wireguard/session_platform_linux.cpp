/*
 * Binds the hooks of a SessionPlatform to the running system: service manager, staging tree,
 * device counters, network check, clock, wait and DNS restore. The initialisers are positional, so
 * their order has to match the fields of the struct.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include <sys/stat.h>

#include "dns/system_dns.h"
#include "quillon/build_settings.h"
#include "tunnel/network_reason.h"
#include "wireguard/service_names.h"
#include "wireguard/session.h"

namespace quillon::wireguard {

namespace asio = boost::asio;

SessionPlatform systemSessionPlatform() {
  return SessionPlatform{
      systemServiceManager(),
      [] { return wgRoot(); },
      [](const std::string& root) { return stageWGRuntime(root, defaultStagingSource()); },
      [] { return uapiGet(uapiSocketPath(kTunnelName)); },
      [] { return tunnel::physicalInterfacePresent(); },
      [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      },
      [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
        // The timer lives in the coroutine frame and so outlasts the suspension. With plain
        // use_awaitable, a cancelled wait comes out of co_await as an exception.
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
      },
      [] {
        // Only where a service once kept its state: the layer restores what it finds there.
        std::string root = wgPath(settings::kDataRoot, "WireGuardData");
        struct stat st {};
        // The object is made for the effect of its construction and dropped at once.
        if (::stat(wgPath(root, "dns").c_str(), &st) == 0) (void)dns::makeSystemDns(root);
      },
  };
}

}  // namespace quillon::wireguard
