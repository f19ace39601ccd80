/*
 * Takes a tunnel device's default-route halves out of the routing table and puts them back on
 * request. platformFallbackController records the routes and returns a callable that shares
 * ownership of the Controller holding them. The table is kept by reference, so it must outlive
 * that callable.
 */
#include "tunnel/route_fallback.h"

#include <memory>
#include <vector>

namespace quillon::tunnel {

namespace ip = boost::asio::ip;

namespace {

struct OwnedRoute {
  net::Route route;
  bool suspended = false;
};

struct Controller {
  net::RouteTable& table;
  std::vector<OwnedRoute> routes;

  // Each route has its own flag, so a partial failure can be resumed: if the third removal fails,
  // the next suspend starts at the third, while restore puts back only the first two.
  Status suspend() {
    for (auto& owned : routes) {
      if (owned.suspended) continue;
      if (Status removed = table.remove(owned.route); !removed)
        return Error::wrap("suspend owned VPN route", removed.error());
      owned.suspended = true;
    }
    return okStatus();
  }

  Status restore() {
    for (auto& owned : routes) {
      if (!owned.suspended) continue;
      const net::Route& r = owned.route;
      auto present = table.find(r.ifindex, r.destination, r.length);
      if (!present) return Error::wrap("inspect owned VPN route", present.error());
      if (*present) {
        // Someone put a route there meanwhile; if it is not ours, we must not claim it.
        if ((*present)->metric != r.metric) return Error("owned VPN route changed");
      } else if (Status added = table.add(r); !added) {
        return Error::wrap("restore owned VPN route", added.error());
      }
      // Reached after a successful add, or when a route with the recorded metric was already there
      // and needed no second add.
      owned.suspended = false;
    }
    return okStatus();
  }
};

}  // namespace

Result<RouteFallback> platformFallbackController(net::RouteTable& table, int ifindex) {
  static const char* const kHalves[] = {"0.0.0.0", "128.0.0.0", "::", "8000::"};
  auto controller = std::make_shared<Controller>(Controller{table, {}});
  for (const char* half : kHalves) {
    ip::address destination = ip::make_address(half);
    auto found = table.find(ifindex, destination, 1);
    if (!found) return Error::wrap("read owned fallback route", found.error());
    // A lookup can succeed and still find nothing; one absent half fails the whole call, so a
    // controller always holds all four.
    if (!*found) return Error("read owned fallback route: route " + std::string(half) + "/1 not found");
    controller->routes.push_back(OwnedRoute{**found, false});
  }
  return RouteFallback([controller](bool suspend) { return suspend ? controller->suspend() : controller->restore(); });
}

}  // namespace quillon::tunnel
