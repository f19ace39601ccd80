#include "reference_server.h"

#include <fstream>

namespace quillon::core::test {

std::unique_ptr<PeerProcess> startReferenceServer(const std::string& dir, const std::string& config,
                                                  const std::vector<unsigned short>& ports) {
  std::ofstream(dir + "/server.json") << config;
  auto server = std::make_unique<PeerProcess>(
      QUILLON_XRAY_PATH, std::vector<std::string>{"run", "-c", dir + "/server.json"}, dir + "/xray.log");
  for (auto port : ports)
    if (!server->waitForPort(port, 10000)) return nullptr;
  return server;
}

}  // namespace quillon::core::test
