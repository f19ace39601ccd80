/*
 * Supplies startOnFreePorts with a callback that turns a set of ports into a configuration file
 * and the command to run on it.
 */
#include "reference_server.h"

#include <fstream>

namespace quillon::core::test {

std::unique_ptr<PeerProcess> startReferenceServer(
    const std::string& dir, std::size_t count,
    const std::function<std::string(const std::vector<unsigned short>&)>& configFor) {
  return startOnFreePorts(count, [&](const std::vector<unsigned short>& ports) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command is returned.
    std::ofstream(dir + "/server.json") << configFor(ports);
    return PeerCommand{QUILLON_XRAY_PATH, {"run", "-c", dir + "/server.json"}, dir + "/xray.log"};
  });
}

}  // namespace quillon::core::test
