#pragma once
// The physical network interface of an address family: the one a default route leaves through,
// up, and neither loopback nor a tunnel device of ours. The engine's own traffic that must not
// enter the tunnel (latency probes, the control route) is bound to it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::latency {

enum class Family { v4, v6 };

struct InterfaceRow {
  int index = 0;
  std::string name;
  friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

struct LinkRow {
  int index = 0;
  std::string name;
  bool up = false;        // administratively up and carrying traffic
  bool loopback = false;
  std::string kind;       // the link's driver kind ("veth", "tun", "wireguard", … or empty)
  bool virtualTunnel = false;  // a layer-3 tunnel device without hardware addresses
};

struct DefaultRoute {
  int ifindex = 0;
  std::uint32_t metric = 0;
};

// What the choice reads from the system; the real one asks the kernel, tests bring rows.
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  virtual Result<std::vector<DefaultRoute>> defaultRoutes(Family family) = 0;
  virtual Result<std::vector<LinkRow>> links() = 0;
};

// Names of the engine's own devices, never physical.
inline constexpr char kTunnelDeviceName[] = "Quillon";
inline constexpr char kWireGuardDeviceName[] = "QuillonWG";

// The cheapest default route's interface (on a tie the first found); "physical latency
// unavailable" when none qualifies.
Result<InterfaceRow> latencyInterface(InterfaceTable& table, Family family);

}  // namespace quillon::latency
