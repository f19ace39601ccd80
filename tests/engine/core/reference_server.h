#pragma once
// The reference proxy core as a test's server: its configuration written into a test's
// directory, its log beside it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"

namespace quillon::core::test {

// Writes the configuration `configFor` gives for `count` free loopback ports to <dir>/server.json
// and runs the reference server on it; null unless it listens on every one of them. Started again
// on fresh ports when one was taken meanwhile (see startOnFreePorts): the ports of the last call
// of `configFor` are those it runs on. Its log is <dir>/xray.log.
std::unique_ptr<PeerProcess> startReferenceServer(
    const std::string& dir, std::size_t count,
    const std::function<std::string(const std::vector<unsigned short>&)>& configFor);

}  // namespace quillon::core::test
