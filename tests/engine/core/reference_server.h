#pragma once
// The reference proxy core as a test's server: its configuration written into a test's
// directory, its log beside it.

#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"

namespace quillon::core::test {

// Writes `config` to <dir>/server.json and runs the reference server on it; null unless it
// listens on every one of `ports` (each within ten seconds). Its log is <dir>/xray.log.
std::unique_ptr<PeerProcess> startReferenceServer(const std::string& dir, const std::string& config,
                                                  const std::vector<unsigned short>& ports);

}  // namespace quillon::core::test
