#pragma once
// The interface table read from the kernel over rtnetlink. Each call opens its own netlink
// socket, so the object is stateless and may be shared by any number of requests.

#include "latency/physical_interface.h"

namespace quillon::latency {

class NetlinkInterfaceTable final : public InterfaceTable {
 public:
  Result<std::vector<DefaultRoute>> defaultRoutes(Family family) override;
  Result<std::vector<LinkRow>> links() override;
};

// The process-wide table.
InterfaceTable& systemInterfaceTable();

}  // namespace quillon::latency
