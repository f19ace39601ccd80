#pragma once
// What an xhttp session looks like on the wire for given stream settings: the uplink shape
// (mode) and the HTTP version, picked the way the reference client picks them.

#include <string>

#include "base/result.h"
#include "core/config/config.h"

namespace quillon::core::xhttp {

enum class Mode { packetUp, streamUp, streamOne };
enum class HttpVersion { http1, http2 };

struct Plan {
  Mode mode = Mode::packetUp;
  HttpVersion version = HttpVersion::http1;
  std::string scheme = "http";
};

Result<Plan> planFor(const StreamConfig& config);

const char* modeName(Mode mode);

}  // namespace quillon::core::xhttp
