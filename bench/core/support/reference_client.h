#pragma once
// The reference core's own client beside ours: a tunnel inbound on 127.0.0.1:port that carries
// each connection through `outbound` (the same outbound JSON our instance is given) to
// 127.0.0.1:targetPort.

#include <memory>
#include <string>

#include "peer_process.h"

namespace quillon::core::bench {

// Its configuration is <dir>/<name>.json, its log <dir>/<name>.log; null unless it listens
// within ten seconds.
std::unique_ptr<test::PeerProcess> startReferenceClient(const std::string& dir, const std::string& name,
                                                        unsigned short port, unsigned short targetPort,
                                                        const std::string& outbound);

}  // namespace quillon::core::bench
